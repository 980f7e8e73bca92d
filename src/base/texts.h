// Every line the programs print, by name, with the stream it goes to.
//
// FIXED marks the texts that scripts and logs have always matched: they
// stay byte for byte as they are, their typos ("Connnection",
// "enviroment") and their streams included. The others may be worded
// better, but each keeps its stream and its meaning, and the manual pages
// list them all.
//
// Standard output carries send's own account of the run: its banner, the
// state of the connection, the verdict on the text and the errors of
// start-up. Standard error carries the transcript of the dialogue and the
// errors of the session. sendbags keeps standard output for its line per
// bag, and whatever send prints there goes to standard error.
//
// They are format strings in constant arrays, which the compiler checks
// against each call's arguments as it does literals.
#pragma once

#include <cstdio>
#include <string>

namespace text {

// --- start-up (standard output) ---------------------------------------------
inline constexpr char kNoTz[] = "TZ variable not set (ie, SET TZ=PST8PDT)";        // FIXED, no line end
inline constexpr char kNoBags[] = "BAGS variable not set (ie, SET BAGS=C:/BAGS/)";  // FIXED, no line end
inline constexpr char kUnknownOption[] = "Unknown option %s; ignored\n";             // FIXED
inline constexpr char kNobody[] = "Nobody to send to.\n";                           // FIXED
inline constexpr char kBanner[] = "VESK smtp sender\n";                             // FIXED
inline constexpr char kVariableTooLong[] = "%s variable too long (at most %d characters).\n";
inline constexpr char kBagsTooLong[] = "BAGS variable too long for a bag file path (at most %d characters).\n";
inline constexpr char kConfigPathTooLong[] = "Configuration path too long (at most %d characters).\n";
inline constexpr char kNoSenderArgument[] = "Option -f needs the sender address as the next argument.\n";
inline constexpr char kSenderTooLong[] = "Sender address too long (at most %d characters).\n";
inline constexpr char kSenderLineBreak[] = "Sender address contains a line break.\n";
inline constexpr char kTooManyRecipients[] = "Too many recipients (at most %zu).\n";
inline constexpr char kRecipientTooLong[] = "Recipient address %zu too long (at most %d characters).\n";
inline constexpr char kRecipientLineBreak[] = "Recipient address %zu contains a line break.\n";
inline constexpr char kSenderFault[] = "Sender address %s.\n";          // with a configuration file
inline constexpr char kRecipientFault[] = "Recipient address %zu %s.\n";
inline constexpr char kVersion[] = "%s %s\n";
inline constexpr char kSendUsage[] =  // --help
    "usage: send [-CPATH] [-f SENDER] RECIPIENT...\n"
    "Sends the message on standard input to each RECIPIENT through one SMTP relay,\n"
    "and stores a notice for the sender in the bag directory when some are refused.\n"
    "\n"
    "  -f SENDER   the envelope sender (default: nobody)\n"
    "  -CPATH      the configuration file\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Environment: TZ and BAGS (both required), MAILSERVER (the relay).\n"
    "See send(1) for everything else.\n";
inline constexpr char kConfigNotAttached[] =  // standard error
    "-C without a path reads no file: attach the path to the option, as in -C/etc/send.conf.\n";

// --- the configuration file (standard output; the warning on standard error)
inline constexpr char kConfigError[] = "%s\n";  // "PATH:LINE: what is wrong", from the reader
inline constexpr char kIgnoredKeywords[] = "%s: ignored, send does not use them: %s\n";  // standard error
inline constexpr char kAuthWithoutTls[] =
    "%s: the account %s asks for auth without tls on: no credential crosses an unencrypted link.\n";
inline constexpr char kAuthWithoutUser[] = "%s: the account %s asks for auth without a user.\n";
// A file that steers a run (trust.h): the file, an owner as "NAME (uid N)",
// the permission bits, and what to do.
inline constexpr char kUntrustedOwner[] =
    "%s: owned by %s, not by you or root (mode %04o): use a copy of your own, or chown it to yourself";
inline constexpr char kUntrustedWritable[] = "%s: others may write to this file (owner %s, mode %04o): chmod go-w %s";
inline constexpr char kUntrustedDirectoryOwner[] =
    "%s: its directory %s is owned by %s, not by you or root (mode %04o): keep the file in a directory of your own";
inline constexpr char kUntrustedDirectoryWritable[] =
    "%s: others may replace this file: its directory %s is writable by group or others and not sticky (owner %s, "
    "mode %04o): chmod go-w %s";
inline constexpr char kSecretFileMode[] =
    "%s: it holds %s, so group and others may have no access to it (owner %s, mode %04o): chmod go= %s";
inline constexpr char kModuleUnplaced[] =
    "TLS and AUTH are not available: the program cannot tell where it is, to find its module.\n";
inline constexpr char kModuleUnavailable[] = "TLS and AUTH are not available: %s.\n";
// Why the module is not loaded, after its path: its owner's uid, or its mode.
inline constexpr char kModuleNotRoots[] = " is owned by uid %u, not root, in a set-id run";
inline constexpr char kModuleNotOwners[] = " is owned by uid %u, neither root nor the program's owner";
inline constexpr char kModuleWritable[] = " is writable by group or others (mode %04o)";

// --- the relay's name and the secret (standard error) -----------------------
inline constexpr char kNoServerName[] = "Can't get the name of the news server from %s.\n";     // FIXED
inline constexpr char kFixServerFile[] = "Either fix this file, or put MAILSERVER in your enviroment.\n";  // FIXED
inline constexpr char kHostOverMailserver[] = "Using the host %s of %s, not MAILSERVER.\n";
inline constexpr char kSecretError[] = "%s: %s\n";  // the file, and what passwordeval did
inline constexpr char kPasswordPrompt[] = "Password for %s at %s: ";  // on the terminal: the user, the relay
inline constexpr char kEvalSaid[] = "%s\n";  // a line passwordeval printed on its standard error
inline constexpr char kNoPassword[] =
    "No password for %s at %s: there is no terminal to ask on; set password or passwordeval in %s.\n";
inline constexpr char kNoMessageId[] = "Warning: no random bytes for a Message-ID (%s); the message goes without one.\n";

// --- connecting (standard error, but for the connection's state) ------------
inline constexpr char kTrying[] = "trying %s\n";                          // FIXED
inline constexpr char kConnectionTo[] = "connection to %s: ";             // FIXED, the reason follows
inline constexpr char kConnectionFailed[] = "connection to %s: %s\n";
inline constexpr char kGivingUp[] = "giving up...\n";                     // FIXED
inline constexpr char kUnknownHost[] = "%s: Unknown host.\n";             // FIXED
inline constexpr char kUnknownService[] = "smtp/tcp: Unknown service.\n";
inline constexpr char kHostNameTooLong[] = "%s: host name too long (at most %d characters).\n";
inline constexpr char kHostError[] = "%s: %s\n";
inline constexpr char kConnectionHandle[] = "Connnection handle %i\n";    // FIXED, standard output
inline constexpr char kCouldNotConnect[] = "Couldn't connect to %s mail server, try again later.\n";  // FIXED, stdout
inline constexpr char kUnexpectedGreeting[] = "Unexpected response code from %s news server: %d\n";   // FIXED, stdout

// --- the transcript (standard error; the connection's state on standard output)
inline constexpr char kSent[] = ">>> %s\n";                                  // FIXED
inline constexpr char kAccepted[] = "*** Accepted: %s\n";                    // FIXED
inline constexpr char kNotAccepted[] = "*** Email address not accepted: %s\n";  // FIXED
inline constexpr char kClosing[] = "Closing socket.\n";                      // FIXED, standard output
inline constexpr char kTlsState[] = "*** TLS: %s\n";
// The state, said by the module: the protocol's version, the cipher (and the name checked).
inline constexpr char kTlsVerified[] = "%s %s, certificate of %s verified";
inline constexpr char kTlsMatched[] = "%s %s, certificate matches tls_fingerprint";
inline constexpr char kTlsUnchecked[] = "%s %s, certificate not verified";
inline constexpr char kCertcheckOff[] = "Warning: tls_certcheck is off: the identity of %s is not checked.\n";
inline constexpr char kReplyTooLong[] = "The relay's reply is longer than %ld bytes or %d lines.\n";
inline constexpr char kTooMuchEarly[] = "The relay sent more than %zu bytes of replies while the text went out.\n";
inline constexpr char kMailserverTooLong[] = "MAILSERVER is too long (at most %d characters).\n";
inline constexpr char kServerLineTooLong[] = "%s: line %d is too long for a relay name (at most %d characters).\n";

// --- the session's failures (standard error) --------------------------------
inline constexpr char kRemoteError[] = "*** Remote error: %s\n";                   // FIXED
inline constexpr char kCannotPost[] = "Sorry, you can't post from this machine.\n";  // FIXED
inline constexpr char kNotPosted[] = "Article not accepted by server; not posted.\n";  // FIXED, standard output
inline constexpr char kTimedOutSending[] = "Timed out sending the message text to %s.\n";
inline constexpr char kTimedOutWaiting[] = "Timed out waiting for %s from %s.%s\n";
inline constexpr char kMayHaveGone[] = " The message may have been delivered: check before sending it again.";
inline constexpr char kOutOfStep[] =
    "%s sent something before it was asked: its replies are out of step with the commands, and nothing more is "
    "sent to it.%s\n";
inline constexpr char kLostWaiting[] = "Lost the connection to %s while waiting for %s.\n";
inline constexpr char kLostSending[] = "Lost the connection to %s while sending the message text.\n";
inline constexpr char kReadError[] = "Error reading the message from standard input: %s; %s\n";
inline constexpr char kNotSent[] = "the message was not sent";
inline constexpr char kNoNoticeWritten[] = "no notice was written";
inline constexpr char kDetail[] = "%s\n";  // a failure's own reason, composed with the formats below
inline constexpr char kNoAuthOffered[] = "%s offers no AUTH, and the configuration asks for it.";
inline constexpr char kNoAuthMatch[] = "%s offers AUTH %s, and none of it is what the configuration asks for (%s).";
inline constexpr char kAuthDefaults[] = "SCRAM-SHA-256, PLAIN or LOGIN";  // what it asks for without auth MECH
inline constexpr char kAuthMechanismError[] = "AUTH %s with %s: %s";
inline constexpr char kAuthFailed[] = "Authentication with %s failed: %s";
inline constexpr char kNoStartTls[] = "%s does not offer STARTTLS, and the configuration asks for TLS.";
inline constexpr char kAfterStartTls[] = "%s sent more after its reply to STARTTLS; none of it is read.";
inline constexpr char kTooLarge[] = "The message takes %lld bytes on the wire, more than the %lld that %s takes.";
inline constexpr char kNoSmtpUtf8[] = "%s does not offer SMTPUTF8, and the address %s is not ASCII.";
inline constexpr char kNoDsn[] = "%s does not offer DSN: dsn_notify and dsn_return are not used.\n";

// --- the text (standard error) ----------------------------------------------
inline constexpr char kHeaderBlockTooLong[] =
    "The header block is longer than %zu bytes, too long to remove its Bcc fields; the message was not sent.\n";
inline constexpr char kHeaderLineNoField[] =
    "Warning: the header block holds a line that is not a field; it is sent as it is.\n";
// sendmail: the header read before anything is sent, for -t or its Bcc fields.
inline constexpr char kHeaderTooLongFor[] = "the message's header is longer than %zu bytes, too long to %s; nothing was sent";
inline constexpr char kSentAsItIs[] = "Warning: the message is sent as it is, since %s.\n";
inline constexpr char kAsItIsLong[] = "its header block is longer than %zu bytes";  // to fill kSentAsItIs
inline constexpr char kAsItIsNoField[] = "it does not start with a header field";  // to fill kSentAsItIs

// --- TLS, said by the module where it fails (standard error) ----------------
inline constexpr char kTlsError[] = "TLS error with %s: %s\n";
inline constexpr char kTlsSetup[] = "TLS: cannot set up: %s\n";
inline constexpr char kTlsTrustFile[] = "TLS: cannot read tls_trust_file %s: %s\n";
inline constexpr char kTlsDefaultTrust[] = "TLS: cannot read the default trusted certificates: %s\n";
inline constexpr char kTlsClientCert[] = "TLS: cannot load client certificate %s: %s\n";
inline constexpr char kTlsClientKey[] = "TLS: cannot load client key %s: %s\n";
inline constexpr char kTlsKeyMismatch[] = "TLS: client key %s does not match client certificate %s: %s\n";
inline constexpr char kTlsCannotCheck[] = "TLS: cannot check the certificate for %s: %s\n";
inline constexpr char kTlsTimedOut[] = "TLS handshake with %s timed out\n";
inline constexpr char kTlsHandshake[] = "TLS handshake with %s failed: %s\n";
inline constexpr char kTlsFingerprint[] = "TLS: the certificate of %s does not match tls_fingerprint\n";
inline constexpr char kTlsNotVerified[] = "TLS handshake with %s failed: the certificate was not verified\n";

// --- sendbags (its line per bag on standard output; the rest on standard error)
inline constexpr char kBagLine[] = "%s: %s%s%s\n";
inline constexpr char kBagCounts[] = "%d delivered, %d kept, %d refused, %d skipped\n";
inline constexpr char kDirectoryError[] = "%s: %s\n";
inline constexpr char kBagsNotRemovable[] = "%s: delivered bags could not be removed from it: %s\n";
inline constexpr char kCannotFlushDirectory[] = "%s: cannot flush the directory: %s\n";
inline constexpr char kNoBagDirectory[] = "BAGS variable not set, and no directory given.\n";
inline constexpr char kBagsUsage[] =  // --help
    "usage: sendbags [-CPATH] [DIR...]\n"
    "Delivers the undeliverable-mail notices (*.BAG) in each DIR, or in $BAGS,\n"
    "oldest first, through the SMTP relay that send uses, in one connection.\n"
    "\n"
    "  -CPATH      the configuration file (its default account)\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Environment: BAGS (without DIR), MAILSERVER (the relay, without -C).\n"
    "See sendbags(1) for everything else.\n";

// --- sendbags: why a bag was kept or refused, after "kept: " or "refused: "
inline constexpr char kBagStage[] = "%s: %s";  // the command (kPhaseNames, kBagText), the relay's reply
inline constexpr char kBagText[] = "the message";  // the verdict on the text
inline constexpr char kBagOutOfStep[] = "the relay's replies are out of step";
inline constexpr char kBagMayHaveGone[] = "; it may have been delivered";
inline constexpr char kBagTimedOutSending[] = "timed out sending the text";
inline constexpr char kBagLostSending[] = "lost the connection while sending the text";
inline constexpr char kBagTimedOutWaiting[] = "timed out waiting for %s%s";
inline constexpr char kBagLostWaiting[] = "lost the connection while waiting for %s";
inline constexpr char kBagTimedOutBefore[] =
    "timed out before the replies to its transaction; it may have been delivered";
inline constexpr char kBagLostBefore[] = "lost the connection before the replies to its transaction";
inline constexpr char kBagClosedBefore[] = "the relay closed the session before the replies to its transaction";
inline constexpr char kBagUnreadable[] = "cannot read the text: %s";
inline constexpr char kBagHeaderBlock[] = "its header block cannot be sent";
// A bag's verdict, before its reason in kBagLine.
inline constexpr char kBagDelivered[] = "delivered";
inline constexpr char kBagKept[] = "kept";
inline constexpr char kBagRefused[] = "refused";
inline constexpr char kBagSkipped[] = "skipped";
// Reasons of sendbags' own.
inline constexpr char kBagNotRemoved[] = "not removed";  // before ": " and errno's text
inline constexpr char kBagNotRenamed[] = "%s; not renamed to %s: %s";  // the reason, the .BAD name, why
inline constexpr char kBagMalformed[] = "malformed: %s";  // what is wrong with its header
inline constexpr char kBagAddressFault[] = "its address %s";  // what is wrong with it
inline constexpr char kBagNotTried[] = "not tried";
inline constexpr char kBagNoSession[] = "no session with the relay";

// --- sendmail's failures (standard error) ----------------------------------
inline constexpr char kSmPrefix[] = "sendmail: ";  // of each of its lines (sendmailsay, and the rest prefixed)
// Each command or stage of the dialogue by its Phase, as sendmail names it.
inline constexpr const char *kPhaseNames[] = {"the connection", "the greeting", "EHLO",     "STARTTLS",
                                              "AUTH",           "MAIL FROM",    "RCPT TO",  "DATA",
                                              "the text",       "the end of the text",      "RSET"};
inline constexpr char kSmRefused[] = "sendmail: %s refused %s: %s\n";  // the relay, the command, its reply
inline constexpr char kSmNoConnection[] = "sendmail: no connection to %s\n";
inline constexpr char kSmTimedOutSending[] = "sendmail: timed out sending the message to %s\n";
inline constexpr char kSmLostSending[] = "sendmail: lost the connection sending the message to %s\n";
inline constexpr char kSmTimedOutWaiting[] = "sendmail: timed out waiting for %s from %s%s\n";
inline constexpr char kSmLostWaiting[] = "sendmail: lost the connection waiting for %s from %s%s\n";
inline constexpr char kSmMayHaveGone[] = "; the message may have been delivered";
inline constexpr char kSmCannotRead[] = "sendmail: cannot read the message: %s\n";
inline constexpr char kSmDetail[] = "sendmail: %s\n";
inline constexpr char kSmEmptySender[] =
    "sendmail: -f gives an empty sender, which is not supported: give an address, or leave -f out for the "
    "account's from\n";

// --- sendmail's start-up (standard error) ---------------------------------
inline constexpr char kSmVersion[] = "sendmail (send) %s\n";  // --version: the version
inline constexpr char kSmUsage[] =  // --help
    "usage: sendmail [-t] [-i] [-f SENDER] [-F NAME] [-a ACCOUNT] [-C PATH] [-v] [--] RECIPIENT...\n"
    "       sendmail -bp | -bi | -q [--due] [-qIID] [-qRRECIPIENT] [-qSSENDER] | -Mrm ID...\n"
    "Hands the message on standard input to the relay of the configuration file\n"
    "($XDG_CONFIG_HOME/send/config, else /etc/send.conf), as programs that call\n"
    "/usr/sbin/sendmail expect. See send(1), SENDMAIL INTERFACE.\n";
// The rest through sendmailsay, which adds "sendmail: " and the line end.
inline constexpr char kSmSaid[] = "%s";  // a line made elsewhere: a reader's "PATH:LINE: what", an option's fault
inline constexpr char kSmNoConfigFile[] =
    "no configuration file: none at %s or /etc/send.conf (or give -C PATH)";  // the user's file
inline constexpr char kSmUserConfigUnknown[] = "$XDG_CONFIG_HOME/send/config";  // when no HOME names it
inline constexpr char kSmConfigPathTooLong[] = "the configuration path is too long (at most %d characters)";
inline constexpr char kSmSenderTooLong[] = "the sender address is too long (at most %d characters)";
inline constexpr char kSmSenderFault[] = "the sender %s %s";  // the address, what is wrong with it
inline constexpr char kSmNoSender[] = "no sender: give -f, or set from in the account %s of %s";  // account, file
inline constexpr char kSmIgnored[] = "%s: ignored, not used: %s";  // the file, its keywords
inline constexpr char kSmNoRelay[] = "no relay: set host in the account %s of %s";  // the account, the file
inline constexpr char kSmAliasesCount[] = "%s: %zu aliases";  // -bi -v: the file, how many it holds
inline constexpr char kSmNoNoticeDir[] = "no directory for the notices: set BAGS, or HOME to an absolute path";
inline constexpr char kSmDirUnreadable[] = "cannot read %s: %s";  // the notices' directory, why
inline constexpr char kSmCannotMake[] = "cannot make %s: %s";  // the notices' directory, why
// The message and its recipients, before anything is sent.
inline constexpr char kSmRecipientTooLong[] =
    "recipient %s... is too long (at most %d characters)";  // its first 40 characters, the limit
inline constexpr char kSmRecipientFault[] = "recipient %s %s";  // the address, what is wrong with it
inline constexpr char kSmNoRecipients[] = "no recipients: give them after the options";
inline constexpr char kSmNoRecipientsFound[] = "no recipients: none after the options, nor in To, Cc or Bcc";
inline constexpr char kSmDotsAsAlways[] = "-i: the message is read to the end of its input, as always";  // -v
inline constexpr char kSmHeaderFault[] = "the message's header: %s; nothing was sent";  // what is wrong with it
inline constexpr char kSmForRecipients[] = "take its recipients (-t)";  // to fill kHeaderTooLongFor
inline constexpr char kSmForBcc[] = "remove its Bcc fields";            // to fill kHeaderTooLongFor
// A group of the queue's run: its configuration file, and why the group ended.
inline constexpr char kSmGroupEnded[] = "%s: %s";
inline constexpr char kSmCannotRemove[] = "cannot remove %s: %s";  // a queue file, why
inline constexpr char kSmGroupNoRelay[] = "no relay";  // why, when the file names none

// sendmail's command line (through sendmailsay): the option or mode as
// written (shown), and what it needs.
inline constexpr char kSmUnknownOption[] = "Unknown option %s.";
inline constexpr char kSmNeedsValue[] = "Option -%c needs a value.";
inline constexpr char kSmNeedsValueNotOption[] = "Option -%c needs a value (the next argument %s is an option).";
inline constexpr char kSmNeedsAccount[] = "Option -%c needs an account name.";
inline constexpr char kSmNeedsAccountLong[] = "Option %s needs an account name.";
inline constexpr char kSmNeedsPath[] = "Option -%c needs a path.";
inline constexpr char kSmFullnameFault[] = "Option -F: the name %s.";  // what is wrong with it
inline constexpr char kSmNotifyInvalid[] = "Option -N: invalid value '%s' (never, or some of success, failure, delay).";
inline constexpr char kSmReturnInvalid[] = "Option -R: invalid value '%s' (full or hdrs).";
inline constexpr char kSmEnvidLength[] = "Option -V: the envelope id must be 1 to %zu characters.";
inline constexpr char kSmEnvidAscii[] = "Option -V: the envelope id must be printable ASCII.";
inline constexpr char kSmBodyInvalid[] = "Option -B: invalid body type '%s' (7BIT or 8BITMIME).";
inline constexpr char kSmModeUnknown[] = "Unknown mode -b%s.";
inline constexpr char kSmModeUnsupported[] = "Mode -b%s (%s) is not supported.";  // the letter, what it is
inline constexpr char kSmModeDaemon[] = "running as a daemon";
inline constexpr char kSmModeSmtp[] = "SMTP on standard input and output";
inline constexpr char kSmModeVerify[] = "verifying addresses";
inline constexpr char kSmModeTest[] = "testing address rewriting";
inline constexpr char kSmModeHostStatus[] = "the host status database";
inline constexpr char kSmModePrint[] = "printing configuration values";
inline constexpr char kSmModeOther[] = "another mode of sendmail's";
inline constexpr char kSmModeInitAliases[] = "Mode -I (initializing the alias database) is not supported.";
inline constexpr char kSmQueueRunUnsupported[] =
    "Queue run -q%s is not supported (only -q, -qINTERVAL, -qI, -qR and -qS).";
inline constexpr char kSmQueueNeedsSubstring[] = "Option -q%s needs a substring, attached.";
inline constexpr char kSmOnlyMrm[] = "Option -M goes only as -Mrm ID...";
inline constexpr char kSmMrmNeedsIds[] = "-Mrm needs the ids of the messages to remove.";
inline constexpr char kSmNoRecipientsWith[] = "%s takes no recipients.";  // the mode as written
inline constexpr char kSmReadRecipientsWith[] = "Option -t goes only with delivering a message, not with %s.";
inline constexpr char kSmDueOnlyQueue[] = "Option --due goes only with -q.";
inline constexpr char kSmLoneDash[] = "Argument '-' is neither an option nor a recipient.";
inline constexpr char kSmOptionAfterRecipients[] =
    "Option %s after the recipients: options go first (and -- before a recipient that begins with '-').";
inline constexpr char kSmRecipientEmpty[] = "Recipient %zu is empty.";  // its place among them

// --- the notice's own text, for its kind -------------------------------------
struct NoticeWords {
  const char *subject;  // the Subject field's line
  const char *intro;    // what stands before the list of recipients
  const char *follows;  // what stands before the copy
};
// A notice for the recipients refused for good. FIXED
inline constexpr NoticeWords kUndeliverable = {
    "Subject: undeliverable mail\n",
    "\nThe following address(es) were undeliverable.\n\n",
    "\n --- Message follows: --- (may be truncated if long)\n\n",
};
inline constexpr char kNoticeAddress[] = " address: ";  // FIXED
inline constexpr char kNoticeReason[] = " reason : ";    // FIXED

// --- the notice (standard error) --------------------------------------------
inline constexpr char kCannotCreateBag[] = "Can not create file in %s! %s\n";  // FIXED
inline constexpr char kCannotWriteBag[] = "Can not write file in %s! %s\n";
// sendmail's notice, delivered at once: what became of it when not delivered.
inline constexpr char kSmNoticeKept[] =
    "sendmail: the notice for the refused recipients stays in %s, for sendbags or sendmail -q\n";
inline constexpr char kSmNoticeQueued[] =
    "sendmail: the notice for the refused recipients is queued as %s, for sendmail -q\n";
inline constexpr char kSmNoticeBad[] = "sendmail: the notice for the refused recipients is kept as %s: %s\n";
inline constexpr char kSmNoticeNotRenamed[] =
    "sendmail: the notice for the refused recipients stays in %s, not renamed to %s (%s): %s\n";
inline constexpr char kSmNoticeNotRemoved[] =
    "sendmail: the notice for the refused recipients went, but %s could not be removed: %s\n";
inline constexpr char kSmNoticeLost[] =
    "sendmail: the notice for the refused recipients is lost: it could not be stored in %s (%s), and %s\n";
inline constexpr char kSmNoticeRefusal[] = "%s refused %s: %s";  // the relay, the command, its reply
// The user's queue (sendmail): the reason, the queue file, when it goes again.
inline constexpr char kSmQueued[] = "sendmail: %s; queued as %s, to be tried again at %s\n";
inline constexpr char kSmNotQueued[] = "sendmail: %s; and it cannot be queued in %s: %s\n";
inline constexpr char kSmQueueUnreadable[] = "sendmail: cannot read %s: %s\n";
inline constexpr char kQueueNotQueueFile[] = "not a queue file, or one with a line that does not belong";
inline constexpr char kQueueNoLength[] = "its header gives no Text-Length";
inline constexpr char kQueueCutShort[] = "its text is %lld bytes, not the %lld its Text-Length says: cut short or grown";
inline constexpr char kQueueNotRegular[] = "not a regular file";
inline constexpr char kQueueNotOwn[] = "owned by uid %u, not by this run's uid %u";
inline constexpr char kQueueDirShared[] = "its directory is not this run's own, or others may write there";
inline constexpr char kSmQueueNotKept[] = "sendmail: cannot record the delivery of %s: %s\n";
inline constexpr char kSmQueueExpired[] = "not delivered within queue_lifetime; the last try: %s";
inline constexpr char kSmRemoved[] = "sendmail: %s removed from %s\n";  // the id, the directory
inline constexpr char kSmNotRemoved[] = "sendmail: %s not removed: %s\n";  // the id, why
inline constexpr char kSmQueueNoticeGoes[] = "sendmail: %s/%s: %s; a notice goes to %s\n";  // dir, id, why, to
inline constexpr char kQueueNoHelper[] = "cannot run %s";  // the helper
inline constexpr char kSmQueueNoAccount[] = "no account %s in %s";  // the account, the configuration
inline constexpr char kSmQueueListed[] = "%s %llds %lldB from <%s> to %s; tries %d, next %s: %s\n";
inline constexpr char kSmQueueParts[] = "%zu files being written, or left half-written, of %lld bytes in %s\n";
inline constexpr char kSmQueueCount[] = "%zu queued messages in %s\n";
// -bp's notices waiting in the bag directory (standard output): each path, then the count.
inline constexpr char kSmNoticeListed[] = "%s/%s\n";  // the directory, the notice's name
inline constexpr char kSmNoticeCount[] = "%zu stored notices in %s\n";
inline constexpr char kSmQueueDirUnknown[] = "$XDG_STATE_HOME/send/queue";  // the queue when no HOME names it
inline constexpr char kSmNoHome[] = "no absolute HOME";  // why the queue has no directory
// The system spool (sendmail): the reason, the id, the spool.
inline constexpr char kSmSpooled[] = "sendmail: %s; queued as %s in %s, for the system to try again\n";
inline constexpr char kSmNotSpooled[] = "sendmail: %s; and the system spool did not take it\n";
inline constexpr char kSmSpoolTooLarge[] = "larger than the spool's limit of %llu bytes";
inline constexpr char kSmSpoolBadField[] = "its %s would add to the SMTP commands";
// Why a file in the spool is not delivered (kQueueNotRegular too).
inline constexpr char kSmSpoolLinks[] = "more than one link";
inline constexpr char kSmSpoolGroup[] = "not of the spool's group";
inline constexpr char kSmSpoolWritable[] = "writable by others";
inline constexpr char kSmSpoolUid[] = "its Uid is not its owner";
inline constexpr char kSmNoSpool[] = "sendmail: cannot hand the message to the system spool %s: %s\n";
inline constexpr char kSmHandedOver[] = "sendmail: %s is not readable: queued as %s in %s, for the system to deliver\n";
inline constexpr char kSmNoticeBroken[] = "the dialogue with the relay broke off";  // its own line said why
// The users' queues that wait for the system's runs (sendmail, root's -q).
inline constexpr char kSmNotMarked[] = "the queue is not marked for the system's runs to retry: %s";
inline constexpr char kSmWaitingUntrusted[] = "%s is not root's alone: no user's queue is run";
inline constexpr char kSmWaitingRefused[] = "%s/%s: %s; removed";
inline constexpr char kSmWaitingNoUid[] = "it names no uid";
inline constexpr char kSmWaitingNotFile[] = "a symbolic link, or not a regular file of one link";
inline constexpr char kSmWaitingOwner[] = "it is owned by uid %u, not by the uid it names";
inline constexpr char kSmWaitingRoot[] = "it names root, whose queue root's own runs deliver";
inline constexpr char kSmWaitingNoUser[] = "no user has that uid";
inline constexpr char kSmWaitingExpired[] = "the user's account has expired";
inline constexpr char kSmWaitingNoHome[] = "the user has no absolute home";
inline constexpr char kSmWaitingSaid[] = "the queue of %s (uid %u): %s";
inline constexpr char kSmWaitingStopped[] = "the queue of %s (uid %u) was stopped after %d s";


// --- senddrop, the system spool's helper (standard error, a line each) ------
inline constexpr char kDropSpoolUnusable[] = "senddrop: %s cannot be the spool: %s\n";
inline constexpr char kDropLimitUnusable[] = "senddrop: %s cannot set the spool's limit: %s\n";
inline constexpr char kDropNotDirectory[] = "a symbolic link, or not a directory";
inline constexpr char kDropNotRoots[] = "owned by uid %u, not by root";
inline constexpr char kDropGroup[] = "its group is gid %u, not senddrop's gid %u";
inline constexpr char kDropWritable[] = "others may write to it (mode %04o)";
inline constexpr char kDropNotFile[] = "a symbolic link, or not a regular file";
inline constexpr char kDropNotNumber[] = "it holds no one decimal number of bytes";
inline constexpr char kDropLimitLine[] = "line %zu is not \"user-files N\" or \"user-bytes N\", once each";
inline constexpr char kDropUserFiles[] = "senddrop: your files in the spool are at its limit of user-files (%llu) in %s\n";
inline constexpr char kDropUserBytes[] =
    "senddrop: your files in the spool would be over its limit of user-bytes (%llu) in %s\n";
inline constexpr char kDropRefused[] = "senddrop: refused: %s\n";
inline constexpr char kDropNoEnd[] = "the envelope has no end (an empty line)";
inline constexpr char kDropEnvelopeTooBig[] = "the envelope is over %zu bytes";
inline constexpr char kDropLineFault[] = "line %zu holds a CR or a NUL";
inline constexpr char kDropNoName[] = "line %zu is no \"Name: value\" line";
inline constexpr char kDropNotTaken[] = "line %zu names a field senddrop does not take";
inline constexpr char kDropRootOnly[] = "line %zu: %s is root's to give, and the account's to make";
inline constexpr char kDropTwice[] = "line %zu gives %s a second time";
inline constexpr char kDropTooLong[] = "line %zu: the value is over %zu bytes";
inline constexpr char kDropYesNo[] = "line %zu: %s is yes or no";
inline constexpr char kDropNotRecipient[] = "line %zu: a recipient is NOTIFY, a space and an address";
inline constexpr char kDropTooMany[] = "over %zu recipients";
inline constexpr char kDropNobody[] = "no recipients";
inline constexpr char kDropOverLimit[] = "senddrop: the message is over the spool's limit of %llu bytes\n";
inline constexpr char kDropCannotRead[] = "senddrop: cannot read the message: %s\n";
inline constexpr char kDropCannotStore[] = "senddrop: cannot store the message in %s: %s\n";
inline constexpr char kDropNotRemoved[] = "senddrop: %s not removed: %s\n";  // the id, why
inline constexpr char kQueueNoId[] = "no queue id (a name in the queue, not a path)";
inline constexpr char kQueueNowhere[] = "in no queue";
inline constexpr char kQueueNotFile[] = "not a queue file";
inline constexpr char kQueueNotYours[] = "another user's message; only its owner or root may remove it";
inline constexpr char kQueueBusy[] = "being delivered now; try again";
inline constexpr char kQueueUntrusted[] = "%s cannot be trusted as the spool";
inline constexpr char kDropNoId[] = "senddrop: cannot hand back the queue id, so the message is withdrawn: %s\n";
// Its request to mark the caller's queue as waiting for the system's runs.
inline constexpr char kDropWaitingRoot[] = "root's queue waits for root's own runs";
inline constexpr char kDropWaitingUnusable[] = "senddrop: %s cannot hold the marks of waiting queues: %s\n";
inline constexpr char kDropCannotMark[] = "senddrop: cannot mark the queue as waiting in %s: %s\n";
inline constexpr char kDropMarkInTheWay[] = "a file of another's is in the way";

}  // namespace text

// A line of the transcript, on to (nothing when to is null: a front end
// that shows no transcript).
void transcript(FILE *to, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One line on standard error, "sendmail: " first: the sendmail front end's
// and its queue's.
void sendmailsay(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A text of this table filled in, for a failure to carry.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sets *error to "WHERE: out of memory" ("out of memory" for an empty
// where) without throwing, for the catch of a bad_alloc; cleared when even
// that cannot be had.
void outofmemory(const std::string &where, std::string *error);
