// An account's settings, as the configuration file's keywords set them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth.h"

// One account after inheritance (defaults, then its parents in order, then
// its own lines). Empty texts and zero numbers mean "not set".
struct Account {
  std::string name;
  int line = 0;           // the line of its `account` keyword; 0 for a file without one
  std::string host;       // the relay
  int port = 0;           // 1 to 65535; 0: not set
  std::string domain;     // the name given in EHLO/HELO
  std::string from;       // chooses the account; the sender when -f is not given (unless a pattern)
  // "PATH:LINE: ..." when from needs a name (%M) that the system lacks: it
  // is then not known which senders it stands for.
  std::string fromunknown;
  int timeout = -1;       // seconds; 0: `timeout off`; -1: not set (the RFC 5321 values)
  // TLS: off unless `tls on`; STARTTLS unless `tls_starttls off` (then TLS
  // from the first byte, and port 465 by default).
  bool tls = false;
  bool tls_starttls = true;
  std::string tls_trust_file;   // "": the system's trusted CAs (`tls_trust_file system`)
  std::string tls_fingerprint;  // SHA-256 of the relay's certificate, 32 raw bytes, or ""
  bool tls_certcheck = true;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_host_override;
  int tls_min_version = 12;  // 12: TLS 1.2, 13: TLS 1.3
  // AUTH: "" (off), "on" (the strongest in common), or a mechanism's name
  // in lower case; the user, and where the secret comes from.
  std::string auth;
  std::string user;
  // Null or empty: none. The accounts that inherit it share it, and the
  // last of them wipes it.
  std::shared_ptr<const Secret> password;
  std::string passwordeval;
  // Completing the message: From 0 off, 1 when missing, 2 always; Date and
  // Message-ID when missing; Bcc fields removed.
  int set_from_header = 1;
  bool set_date_header = true;
  bool set_msgid_header = true;
  bool remove_bcc_headers = true;
  // DSN (RFC 3461): the NOTIFY= and RET= values, "" when off.
  std::string dsn_notify;  // NEVER, or some of FAILURE,DELAY,SUCCESS
  std::string dsn_return;  // HDRS or FULL
  // The aliases file, or "": for a front end that maps local recipients
  // (send and sendbags do not).
  std::string aliases;
  // The sendmail front end: mail the relay cannot take now waits in the
  // user's queue (off: exit 75 as before), at most queue_lifetime seconds.
  bool queue = true;
  long queue_lifetime = 5 * 86400;  // RFC 5321 4.5.4.1: 4 to 5 days
  // The mail log: syslog "" (the front end's default), "off", or the
  // facility (LOG_MAIL for "on"); a file ("-": standard output) and the
  // strftime format of its lines' times ("" for msmtp's).
  std::string syslog;
  std::string logfile;
  std::string logfile_time_format;
  // "PATH:LINE: ..." for each line that keeps the account from being used:
  // a keyword that send does not have (proxy_host, socket, ...), or a from
  // or domain that needs a name the system lacks. An error only when the
  // account is used.
  std::vector<std::string> unusable;
};
