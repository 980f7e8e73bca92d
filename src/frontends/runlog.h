// A front end's lines in the mail log for its own run: the first try's
// outcome for each recipient, and the notice of its sender.
#pragma once

#include <string>
#include <vector>

struct Failure;
struct Run;
struct Verdict;

// Logs the notice of run's sender for its refused recipients, stored at path.
void logrunnotice(const Run &run, const std::string &path);

// Logs the outcome of the notice of run's sender sent on the session with
// host (its transaction ended with f, the verdict on its recipient in
// verdicts), stored as the bag at path ("" for none).
void logspotnotice(const Run &run, const char *host, const std::string &path, const Failure &f,
                   const std::vector<Verdict> &verdicts);

// The first try's verdicts in run.whoto after a transaction that ended
// with f, in a run with no queue of its own for them (queues: whether a
// failure for now goes to a queue, which then logs them): those sent, those
// refused for good, and when f ended the run for good, the message refused.
void logfirsttry(const Run &run, const char *host, const Failure &f, bool queues, long long since);
