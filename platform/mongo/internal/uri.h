// The text of a MongoDB connection string, as the client adapter reads it
// before (and besides) libmongoc: where the user information, its password
// and the host list lie, the password masked for a log line, the string
// without its credential, and the masking of every form of a password in an
// error text. Pure functions on text: no I/O, no libmongoc; safe from any
// thread.
//
// The user information is cut in one place (SplitUri) for every use. The
// cut is the parser's for every string libmongoc accepts, and wider for
// strings it refuses, so that a password with unescaped characters is still
// found and masked in the refusal.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/uri.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mongo/redact.h"  // kPasswordMask, RedactUri

namespace platform::mongo {

// A connection string cut into its parts. Every part is a view into the
// string that was cut, and together they make it up in this order:
// scheme, user information and its '@', hosts, rest.
struct UriParts {
  std::string_view scheme;  // up to and including "://"; empty when there is none
  // The user information without the '@' that ends it; absent when the
  // string has none.
  std::optional<std::string_view> user_info;
  // What follows the first ':' of the user information; absent without one.
  std::optional<std::string_view> password;
  // The host list: from the user information's '@' (else the scheme) up to
  // the first '/' or '?' after it.
  std::string_view hosts;
  // The database and the options, from that '/' or '?' on.
  std::string_view rest;
};

// Cuts `uri`. Without "://" the whole text is `rest`. The user information
// ends at an '@' before the options ('?'):
//   * the last '@' before the first '/', when there is one (libmongoc's cut;
//     a further '@' inside it is an unescaped one, which libmongoc would
//     take into the host list);
//   * else the last '@' after that '/', when what lies before the '/' cannot
//     be a host list (a ':' not followed by a port number) or when a '/'
//     follows that '@' (a database name holds no '/'): a password with an
//     unescaped '/';
//   * else there is none: an '@' after the '/' belongs to the database name.
UriParts SplitUri(std::string_view uri);

// How many hosts a host list (UriParts::hosts) names: its entries, one more
// than its commas, duplicates included. Linear in the text, so that a list
// too long to hand to libmongoc (whose removal of duplicates is quadratic)
// is measured cheaply.
size_t CountHosts(std::string_view hosts);

// The connection string without its credential: no user information and
// none of the options that make one up (authMechanism, authSource,
// authMechanismProperties, gssapiServiceName, matched without regard to
// case). Everything else is kept as written.
std::string StripCredential(std::string_view uri);

// `text` with each occurrence of `password` that stands as a password
// replaced by kPasswordMask: every occurrence when the password has three
// bytes or more; for a shorter one, which also occurs inside addresses and
// numbers, only an occurrence between two word ends (a blank, a quote, a
// bracket, ',', ';', '=', or an end of the text) or between ':' and '@' (a
// url's user information). Dots, colons and digits end no word, so
// "127.0.0.1:27017" stays whole for the password "1" or "27". An empty
// password masks nothing.
std::string MaskPassword(std::string_view text, std::string_view password);

// Every form of the configured passwords that a text could quote, and the
// masking of them in a text.
class Secrets {
 public:
  // Adds a password as written (empty: nothing to mask).
  void Add(std::string_view secret);
  // Adds the password of a connection string's user information, as
  // written and percent-decoded.
  void AddFromUri(std::string_view uri);
  // `text` with every password masked where it stands as one
  // (MaskPassword), longest first, so that no part of a longer one is left.
  std::string Mask(std::string text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace platform::mongo
