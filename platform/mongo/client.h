// The MongoDB client the system uses: a thin layer over libmongoc.
//
// It gives the database layer a client with the behaviour it relies on and
// keeps libmongoc's own conventions out of it:
//   * libmongoc's log handler is silenced: standard error carries only the
//     system's own lines;
//   * MaxPoolSize bounds the connections that operations hold at once, 0
//     meaning no limit. An operation holds a Slot, the right to one pooled
//     connection; slots are handed out first come, first served (FairGate),
//     with no time limit. The bound is the whole client's, not each
//     server's: libmongoc's update-one picks its server inside the call (it
//     takes no server id), and its retry of a write picks one again, so no
//     server is known before the connection is taken. No server has more
//     than MaxPoolSize in use; with several servers taking writes (the
//     routers of a sharded cluster) their sum stays within MaxPoolSize too,
//     so each gets fewer;
//   * MinPoolSize n > 0 keeps n connections open per server, topped up at
//     client start and every 60 s by a background task, as far as the
//     open-files limit allows: the upkeep leaves a quarter of it (at least
//     64 files) to everything else and makes its clients one at a time, so
//     it allocates nothing in proportion to n. An n beyond that is reported
//     once on standard error, under "[MongoClient]", when the client is
//     created;
//   * limits are Limit values (platform/mongo/options.h), converted to
//     libmongoc's 32-bit milliseconds once, when the client is created
//     (platform/mongo/internal/setup.h says how);
//   * libmongoc holds one connect timeout for a client's operations'
//     connections and its monitoring connections, where it also bounds
//     every read and write of a check. The default is therefore one value
//     for both, 10 s: a server that accepts connections but never answers
//     is found by the monitor within one check of 10 s, and 10 s to set up
//     a TCP (and TLS) connection is far beyond what an ordinary slow one
//     takes;
//   * the credential set here replaces the string's whole (mechanism
//     properties included); mechanism names are matched exactly
//     (platform/mongo/internal/credential.h). A password mechanism without a user
//     name, which libmongoc refuses outright, makes a client whose
//     operations fail with an authentication error once a server is
//     reachable;
//   * error texts are the forms users know ("error parsing uri ...",
//     "unknown authenticator: NAME", "server selection error: ..."); a
//     command the server refused reads "(CodeName) message", or the message
//     alone when the server gave no name; a reply with write errors or a
//     write-concern error lists them all, write errors first, each as
//     "write error: (CodeName) message" or "write concern error: ...", joined
//     by "; "; an update on an empty database name is refused before
//     anything is sent;
//   * error texts never show the configured password where it stands as a
//     password (MaskPassword, platform/mongo/internal/uri.h): one of three bytes or
//     more is masked wherever it occurs; a shorter one, which also occurs
//     inside addresses and numbers, only where it stands alone (as a whole
//     word between blanks, quotes, brackets or separators, or between ':'
//     and '@' as in a url's user information).
//
// A Client may be used by any number of threads at once. It owns its
// libmongoc pool, its monitoring and its pool upkeep, and ends them when it
// is destroyed, which must not happen while an operation or a queued slot
// is still under way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/mongo/document.h"
#include "platform/mongo/error_kind.h"  // the kinds its errors carry
#include "platform/mongo/initialize.h"
#include "platform/mongo/options.h"
#include "platform/runtime/fair_gate.h"

namespace platform::mongo {

// A client's state: its gate, pool, monitor and upkeep
// (platform/mongo/internal/client_impl.h).
struct ClientImpl;

class Client {
 public:
  // Creates and starts a client: parses and checks the options, then starts
  // monitoring every host in the background. Does not wait for any server.
  // When the pool upkeep's thread cannot start, "[MongoClient]" logs it and
  // the client runs without the upkeep.
  static Result<std::unique_ptr<Client>> Create(const ClientOptions& opts);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The right of one operation to hold a pooled connection. Move-only;
  // gives itself back when it ends, to the oldest waiter if any. Without a
  // pool bound it holds nothing, and needs not.
  class Slot {
   public:
    Slot() noexcept = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    // Whether it holds a unit of a bounded pool.
    bool Held() const noexcept { return permit_.Held(); }

   private:
    friend class Client;
    explicit Slot(FairGate::Permit permit) noexcept : permit_(std::move(permit)) {}
    FairGate::Permit permit_;
  };

  // Queues for a slot without holding a thread. `granted` runs exactly once
  // with the slot: at once on the calling thread when one is free and nobody
  // waits (always, without a pool bound), else on the thread whose slot
  // ends; it must only hand the work on, and must not throw.
  void AwaitSlot(std::function<void(Slot)> granted);

  // {ping: 1} against "admin" on a server matching the client's read
  // preference; no deadline. Takes its own slot (waiting in the same queue)
  // and gives it back.
  [[nodiscard]] Error Ping();

  // How an update-one is made.
  struct UpdateOptions {
    // Inserts the document when the filter matches none.
    bool upsert = false;
    // When set, runs with the result on the calling thread while the slot is
    // still held, so that what it records about the write is done before
    // another write can take the slot.
    std::function<void(const Error&)> on_ended = nullptr;
  };

  // Update-one on db.collection, with no option set beyond `options`, on
  // the connection `slot` admits; no deadline. The slot is given back when
  // the call returns, errors included. A slot that holds nothing on a
  // bounded client (a default one) makes the call take one first, waiting
  // in the same queue.
  [[nodiscard]] Error UpdateOne(Slot slot, std::string_view db, std::string_view collection,
                                const Document& filter, const Document& update,
                                const UpdateOptions& options);

  // Slots held and waited for right now (both 0 without a pool bound).
  struct SlotUse {
    uint64_t held = 0;
    size_t waiting = 0;
  };
  SlotUse Slots() const;

 private:
  // The adapter's tests read what a client runs with through it
  // (platform/mongo/testing/inspect.h, which the program does not link).
  friend struct ClientInspection;
  explicit Client(std::unique_ptr<ClientImpl> impl);
  // A slot of this client for an operation: `slot` when it is one, else a
  // new one, waited for with a blocked thread.
  Slot Admit(Slot slot);
  // The update itself, its slot held by the caller.
  Error UpdateOneHeld(std::string_view db, std::string_view collection, const Document& filter,
                      const Document& update, bool upsert);
  std::unique_ptr<ClientImpl> impl_;
};

}  // namespace platform::mongo
