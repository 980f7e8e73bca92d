// The user's queue: mail the relay could not take now, one file a message
// with its whole envelope, written whole or not at all.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "files.h"

// The first line of every queue file; the second is its text's length,
// fixed in width so that it is written in place once the text is. The
// version changes only with what a reader of this one must not take: a
// field it would deliver wrongly without, a new layout. A field it may
// keep without knowing it (see QueuedMessage::unknown) leaves it as it is.
inline constexpr char kQueueVersion[] = "send-queue 2";
inline constexpr char kQueueVersionOld[] = "send-queue 1";  // no length: read as it is
inline constexpr char kTextLengthName[] = "Text-Length: ";
inline constexpr int kTextLengthWidth = 20;

struct QueuedMessage {
  std::string id;  // the file's name in the queue directory
  long long created = 0, next = 0;
  int tries = 0;
  long long uid = -1;  // a spool file's submitter; -1 in the user's queue
  std::string reason;  // the last try's
  std::string config, account, sender;  // sender "" for the null sender
  bool sendergiven = true;  // false: a spool file's sender comes from its uid
  std::string fullname;     // a spool file's, for the From field it completes
  std::string envid, ret, body;
  std::vector<std::string> recipients;  // those still to go, "NOTIFY address"
  std::vector<std::string> done;        // those with their verdict, "address reply"
  // The header completion of the first try, so that every try sends the
  // same text: the trace line and the fields added.
  std::string received, from, date, msgid;
  bool replacefrom = false, removebcc = true;
  // The lines of fields a later version wrote, "Name: value", written back
  // as they came: a rewrite by this version loses nothing of theirs.
  std::vector<std::string> unknown;
  off_t textat = 0;  // where the message starts in the file
  off_t size = 0;    // the file's size
  long long length = -1;  // its Text-Length; -1 in an old file
};

// A field's member of QueuedMessage, of its kind's type.
struct FieldMember {
  constexpr FieldMember(long long QueuedMessage::*n) : number(n) {}
  constexpr FieldMember(int QueuedMessage::*c) : count(c) {}
  constexpr FieldMember(std::string QueuedMessage::*t) : text(t) {}
  constexpr FieldMember(bool QueuedMessage::*f) : flag(f) {}
  constexpr FieldMember(std::vector<std::string> QueuedMessage::*l) : list(l) {}
  long long QueuedMessage::*number = nullptr;  // kLength, kTime, kUid
  int QueuedMessage::*count = nullptr;         // kCount
  std::string QueuedMessage::*text = nullptr;  // kText
  bool QueuedMessage::*flag = nullptr;         // kFlag
  std::vector<std::string> QueuedMessage::*list = nullptr;  // kRecipients, kVerdicts
};

// A field of the queue file's header; kFields holds them all, in the order
// the file does. The writer, the reader, the spool's hand-over and its
// helper's whitelist all go by it.
struct QueueField {
  // What it holds.
  enum Kind {
    kLength,      // the text's length in bytes, kTextLengthWidth digits; once
    kTime,        // seconds since the epoch
    kCount,       // a number of tries, under a million
    kUid,         // a user id; once, for the owner check reads it
    kText,        // a line of text
    kFlag,        // "yes" or "no"
    kRecipients,  // a line each, "NOTIFY address" (NOTIFY "-" for none)
    kVerdicts,    // a line each, "address reply"
  };
  // Who may set it first (the queue's runs may set any again): the spool's
  // helper takes kCaller's from its caller, and kSender's and kCompletion's
  // from root alone.
  enum Setter {
    kCaller,      // the submitter, whoever it is
    kSender,      // the submitter when root; else the delivery makes it
    kCompletion,  // root's first try's header completion, handed over whole; else the delivery's
    kStore,       // whoever stores the file: the spool's helper, or the run that queues it
    kDelivery,    // the tries, which update it
  };
  // When the file holds it.
  enum Written {
    kAlways,
    kSpool,     // in the spool alone
    kQueue,     // always in the user's queue; in the spool when not empty
    kNotEmpty,  // when not empty
    kGiven,     // when sendergiven: the sender, whose absence is not the null sender
  };

  const char *name;  // its key, before ": "
  Kind kind;
  Setter setter;
  Written written;
  // Its place in the spool's hand-over, 1 first (0: never handed over):
  // the helper's refusals name the lines it reads by number.
  int handed;
  FieldMember member;

  static const QueueField kFields[];
};

inline constexpr QueueField QueueField::kFields[] = {
    // name             kind         who may set  when written  hand-over  member
    {"Text-Length",      kLength,     kStore,      kAlways,      0,         &QueuedMessage::length},
    {"Created",          kTime,       kStore,      kAlways,      0,         &QueuedMessage::created},
    {"Next-Try",         kTime,       kDelivery,   kAlways,      0,         &QueuedMessage::next},
    {"Tries",            kCount,      kDelivery,   kAlways,      0,         &QueuedMessage::tries},
    {"Uid",              kUid,        kStore,      kSpool,       0,         &QueuedMessage::uid},
    {"Last-Reason",      kText,       kDelivery,   kQueue,       0,         &QueuedMessage::reason},
    {"Config",           kText,       kStore,      kQueue,       0,         &QueuedMessage::config},
    {"Account",          kText,       kCaller,     kAlways,      2,         &QueuedMessage::account},
    {"Sender",           kText,       kSender,     kGiven,       1,         &QueuedMessage::sender},
    {"Full-Name",        kText,       kCaller,     kNotEmpty,    6,         &QueuedMessage::fullname},
    {"Envid",            kText,       kCaller,     kAlways,      3,         &QueuedMessage::envid},
    {"Ret",              kText,       kCaller,     kAlways,      4,         &QueuedMessage::ret},
    {"Body",             kText,       kCaller,     kAlways,      5,         &QueuedMessage::body},
    {"Received",         kText,       kCompletion, kAlways,      7,         &QueuedMessage::received},
    {"From-Field",       kText,       kCompletion, kAlways,      8,         &QueuedMessage::from},
    {"Replace-From",     kFlag,       kCompletion, kAlways,      9,         &QueuedMessage::replacefrom},
    {"Date-Field",       kText,       kCompletion, kAlways,      10,        &QueuedMessage::date},
    {"Message-ID-Field", kText,       kCompletion, kAlways,      11,        &QueuedMessage::msgid},
    {"Remove-Bcc",       kFlag,       kCompletion, kAlways,      12,        &QueuedMessage::removebcc},
    {"Recipient",        kRecipients, kCaller,     kAlways,      13,        &QueuedMessage::recipients},
    {"Done",             kVerdicts,   kDelivery,   kAlways,      0,         &QueuedMessage::done},
};

// Whether every field's member is of its kind's type, and the hand-over's
// places run from 1 up, one field each.
constexpr bool queuefieldsmade() {
  int handed = 0;
  for (const QueueField &f : QueueField::kFields) {
    bool number = f.kind == QueueField::kLength || f.kind == QueueField::kTime || f.kind == QueueField::kUid;
    bool list = f.kind == QueueField::kRecipients || f.kind == QueueField::kVerdicts;
    if (number != (f.member.number != nullptr) || (f.kind == QueueField::kCount) != (f.member.count != nullptr) ||
        (f.kind == QueueField::kText) != (f.member.text != nullptr) ||
        (f.kind == QueueField::kFlag) != (f.member.flag != nullptr) || list != (f.member.list != nullptr))
      return false;
    handed += f.handed > 0;
  }
  for (int place = 1; place <= handed; ++place) {
    int found = 0;
    for (const QueueField &f : QueueField::kFields)
      found += f.handed == place;
    if (found != 1)
      return false;
  }
  return true;
}
static_assert(queuefieldsmade(), "a queue field's member is of its kind, and its hand-over place its own");

// The field named name; nullptr for one this version does not know.
const QueueField *queuefield(const std::string &name);

// v, as the file holds it, into f's member of m: false when it is not of
// f's kind (a field once, given again, included). A recipient needs an
// address; the sender's line sets sendergiven.
bool setqueued(const QueueField &f, const std::string &v, QueuedMessage *m);

// m's lines for the spool's helper, in its hand-over's order, up to and
// including the empty line: the fields a caller may give, those of
// kSender and kCompletion only when root (the completion once there is one).
std::string queuedenvelope(const QueuedMessage &m, bool root);

// A recipient's NOTIFY ("" for none) and address.
std::string queuednotify(const std::string &entry);
std::string queuedaddress(const std::string &entry);
std::string queuedentry(const std::string &notify, const std::string &address);

// A value a queue file can hold: no CR, LF or NUL.
bool queuedclean(const std::string &value);

// The header of m's queue file, up to and including its empty line: the
// fields of QueueField::kFields as their rows say, its Text-Length
// m.length (0 when not known yet), then m.unknown's lines; -1 with errno
// EINVAL when a value is not clean. A spool file (uid set) leaves out its
// empty Last-Reason and Config, and its Sender when not given.
int queuedheader(const QueuedMessage &m, std::string *out);

// Writes length as the Text-Length of the queue file fd, in place. 0, or -1
// with errno set.
int settextlength(int fd, long long length);

// A new queue id: SECONDS.PID.RANDOM; "" when no randomness could be had.
std::string newqueueid();

// When to try again a message created then, its try number tries ended
// now: 1, 5, 15 and 30 minutes after the first four, then hourly, and no
// later than created + lifetime, where it expires.
long long retrytime(long long created, int tries, long long now, long long lifetime);

// Stores m with the text of fd from offset at as dir/m.id (m.id made when
// empty); dir is made (0700) when missing. Without like, dir must be the
// running user's and writable by no one else (EPERM). With keep, the new file is
// locked before it takes the name, and stays open there: a rewrite of a
// file being delivered stays locked. 0, or -1 with errno set and nothing
// left behind.
// With like, the file takes its owner, group and mode (a rewrite in the
// spool keeps the sender's file the sender's), and of fd's text no more
// than m.size said (what its owner adds meanwhile stays behind). m.textat
// and m.size then describe the new file.
int writequeued(const std::string &dir, QueuedMessage &m, int fd, off_t at, UniqueFd *keep = nullptr,
                const struct stat *like = nullptr);

// The file at path read and checked; fd open on it. 0, or -1 with errno set
// (EINVAL for a file that is no queue file, of another version, with a
// line of no field or a value not of its field's kind, or one whose text
// is not of its Text-Length: cut short or grown); *why, when given, says
// why. The lines of fields it does not know go to m->unknown.
int readqueued(const std::string &path, QueuedMessage *m, UniqueFd *fd, std::string *why = nullptr);

// The queued names in dir, oldest first by name; -1 with errno set.
int queuednames(const std::string &dir, std::vector<std::string> *names);
