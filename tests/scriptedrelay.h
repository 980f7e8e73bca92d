// A relay played from a script, for the engine's tests: no network, each
// reply released only once the command it answers has come.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "transport.h"

// Plays the relay: each reply of the script is released once the client
// has sent what it answers (a command line, or a text through its dot),
// so that no reply is ever there before its command: for BDAT, once its
// bytes have come. "" in the script stands for a relay that goes away
// instead of answering.
struct ScriptedRelay : Transport {
  std::deque<std::string> script;
  std::vector<std::string> writes;  // each write as it came
  std::string sent, waiting, unit;
  bool intext = false, closed = false;
  // Replies held back until the client waits for one, as from a relay far
  // away; events logs each write ("w") and each read that waited ("r").
  bool slow = false;
  std::string later, events;
  std::string bye;  // when set, the reply to QUIT whatever the script says
  size_t chunkleft = 0;  // bytes of a BDAT chunk still to come
  std::vector<std::string> chunks;

  long read(char *buf, size_t len, int) override {
    if (waiting.empty() && !later.empty()) {
      events += "r";
      waiting.swap(later);
    }
    if (waiting.empty())
      return 0;  // nothing more will come: the relay closed
    size_t n = std::min(len, waiting.size());
    waiting.copy(buf, n);
    waiting.erase(0, n);
    return static_cast<long>(n);
  }
  bool pending() const override { return !waiting.empty(); }
  long write(const char *buf, size_t len, int) override {
    writes.emplace_back(buf, len);
    events += "w";
    sent.append(buf, len);
    for (size_t i = 0; i < len; ++i) {
      if (chunkleft > 0) {
        chunks.back() += buf[i];
        if (--chunkleft == 0)
          answer();
        continue;
      }
      unit += buf[i];
      if (!intext && unit.size() >= 2 && unit.compare(0, 5, "BDAT ") == 0 &&
          unit.compare(unit.size() - 2, 2, "\r\n") == 0) {
        chunkleft = std::stoul(unit.substr(5));
        chunks.emplace_back();
        unit.clear();
        if (chunkleft == 0)
          answer();
        continue;
      }
      bool done = intext ? (unit.size() >= 5 && unit.compare(unit.size() - 5, 5, "\r\n.\r\n") == 0) ||
                               unit == ".\r\n"
                         : unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "\r\n") == 0;
      if (done)
        answer();
    }
    return static_cast<long>(len);
  }
  void answer() {
    bool data = !intext && unit == "DATA\r\n";
    bool quit = !intext && unit == "QUIT\r\n";
    unit.clear();
    if (intext)
      intext = false;
    if (closed || (script.empty() && !(quit && !bye.empty())))
      return;
    std::string reply;
    if (quit && !bye.empty()) {
      reply = bye;
    } else {
      reply = script.front();
      script.pop_front();
    }
    if (reply.empty()) {
      closed = true;
      return;
    }
    (slow ? later : waiting) += reply + "\r\n";
    intext = data && reply[0] == '3';
  }
};
