// Placeholder until the adapter lands.
#include "platform/mongo_client.h"
namespace platform::mongo {
void Initialize() {}
ClientOptions& ClientOptions::ApplyURI(std::string_view uri) { uri_ = uri; return *this; }
ClientOptions& ClientOptions::SetMaxPoolSize(uint64_t n) { max_pool_size_ = n; return *this; }
ClientOptions& ClientOptions::SetMinPoolSize(uint64_t n) { min_pool_size_ = n; return *this; }
ClientOptions& ClientOptions::SetAuth(Credential c) { credential_ = std::move(c); return *this; }
ClientOptions& ClientOptions::SetConnectTimeout(int64_t ns) { connect_timeout_ = ns; return *this; }
ClientOptions& ClientOptions::SetSocketTimeout(int64_t ns) { socket_timeout_ = ns; return *this; }
ClientOptions& ClientOptions::SetServerSelectionTimeout(int64_t ns) { server_selection_timeout_ = ns; return *this; }
ClientOptions& ClientOptions::SetHeartbeatInterval(int64_t ns) { heartbeat_interval_ = ns; return *this; }
struct Client::Impl {};
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
std::pair<std::unique_ptr<Client>, Error> Client::Create(const ClientOptions&) { return {nullptr, Error("client not built yet")}; }
Error Client::Ping() { return Error("client not built yet"); }
Error Client::UpdateOne(std::string_view, std::string_view, const Document&, const Document&, bool) { return Error("client not built yet"); }
std::string Client::EffectiveUri() const { return {}; }
std::string RedactUri(std::string_view uri) { return std::string(uri); }
}  // namespace platform::mongo
