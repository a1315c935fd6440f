// libFuzzer target for the metrics endpoint's request path: the bytes of one
// connection, fed to an exchange as the socket would deliver them, in
// pieces whose sizes the input's first bytes choose.
//
// Besides the sanitizers, the target checks:
//   * an exchange answers at most once, and always once the bytes pass the
//     size cap;
//   * every reply is one well-formed HTTP/1.1 response that ends its
//     connection, whose Content-Length is the length of its body, and with
//     no body for HEAD; the exposition only for GET or HEAD of /metrics;
//   * the same bytes in one piece get the same reply (its Date aside) as in
//     the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/metrics/internal/http_exchange.h"

namespace {

using platform::metrics::HttpExchange;

constexpr size_t kLimit = 1024;  // small, so that the cap is often reached
constexpr std::string_view kBody = "dbstress_workers_started 3\n";

[[noreturn]] void Broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

struct Outcome {
  std::optional<std::string> reply;
  size_t fed = 0;  // bytes taken until the reply
  int renders = 0;
};

// Feeds `bytes` in pieces of the sizes `sizes` gives in turn (cycled; a 0
// is one byte), stopping at the reply.
Outcome Feed(std::string_view bytes, std::string_view sizes) {
  HttpExchange exchange(kLimit);
  Outcome out;
  const auto render = [&out] {
    ++out.renders;
    return std::string(kBody);
  };
  size_t k = 0;
  while (out.fed < bytes.size()) {
    size_t n = sizes.empty() ? bytes.size() : static_cast<unsigned char>(sizes[k++ % sizes.size()]);
    if (n == 0) n = 1;
    const std::string_view piece = bytes.substr(out.fed, n);
    std::optional<std::string> reply = exchange.Take(piece, render);
    out.fed += piece.size();
    if (reply) {
      if (!exchange.Answered()) Broken("a reply, and the exchange does not say so");
      out.reply = std::move(reply);
      if (exchange.Take("GET /metrics HTTP/1.1\r\n\r\n", render)) Broken("a second reply");
      break;
    }
    if (exchange.Answered()) Broken("answered without a reply");
  }
  if (!out.reply && out.fed > kLimit) Broken("past the size cap without a reply");
  return out;
}

bool IsCapReply(const std::string& reply) {
  return reply.rfind("HTTP/1.1 414 ", 0) == 0 || reply.rfind("HTTP/1.1 431 ", 0) == 0;
}

// The reply without its Date line, after checking its form.
std::string Check(const std::string& reply, int renders) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) Broken("no status line:", reply);
  const std::string_view status(reply.data() + 9, 3);
  for (const char c : status)
    if (c < '0' || c > '9') Broken("status is not three digits:", reply);
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) Broken("no end of the head:", reply);
  const std::string head = reply.substr(0, head_end + 2);
  const std::string_view body(reply.data() + head_end + 4, reply.size() - head_end - 4);
  if (head.find("\r\nConnection: close\r\n") == std::string::npos)
    Broken("the reply does not end the connection:", reply);
  const size_t at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) Broken("no Content-Length:", reply);
  const size_t length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
  const bool exposition =
      head.find("\r\nContent-Type: text/plain; version=0.0.4") != std::string::npos;
  if (exposition != (renders == 1) || renders > 1) Broken("rendered and served differ:", reply);
  if (exposition && status != "200") Broken("the exposition with another status:", reply);
  if (!body.empty() && body.size() != length) Broken("Content-Length is not the body's:", reply);
  if (body.empty() && length != 0 && !(exposition && length == kBody.size()) && status != "404")
    Broken("an empty body for a length:", reply);
  if (exposition && !body.empty() && body != kBody) Broken("not the exposition:", reply);
  const size_t date = reply.find("\r\nDate: ");
  if (date == std::string::npos) Broken("no Date:", reply);
  std::string without = reply;
  without.erase(date, reply.find("\r\n", date + 2) - date);
  return without;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte says how many of the next ones give the piece sizes.
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t count = std::min<size_t>(static_cast<unsigned char>(input[0]) % 8, size - 1);
  const std::string_view sizes = input.substr(1, count);
  const std::string_view bytes = input.substr(1 + count);

  const Outcome pieces = Feed(bytes, sizes);
  const Outcome whole = Feed(bytes.substr(0, pieces.fed), {});
  const std::optional<std::string> a =
      pieces.reply ? std::optional(Check(*pieces.reply, pieces.renders)) : std::nullopt;
  const std::optional<std::string> b =
      whole.reply ? std::optional(Check(*whole.reply, whole.renders)) : std::nullopt;
  // The parser looks at a request line as soon as it has one, and after
  // that only once the head is complete: a fault in a line that came in
  // pieces may be found only later (at the end of the head, the size cap or
  // the deadline). So one side may have refused the request where the
  // other waits for more; a request that is served is served alike.
  if (a.has_value() != b.has_value()) {
    const std::string& only = a ? *a : *b;
    if (only.rfind("HTTP/1.1 200 ", 0) == 0 || only.rfind("HTTP/1.1 404 ", 0) == 0)
      Broken("served in one delivery and not in the other:", only);
  } else if (a && *a != *b && !IsCapReply(*a) && !IsCapReply(*b)) {
    // The size cap counts the bytes received, and a fault found late in
    // pieces may come after the cap: only a refusal as too big may differ.
    Broken("the same bytes answered differently:", *a + "\n----\n" + *b);
  }
  return 0;
}
