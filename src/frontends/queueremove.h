// sendmail -Mrm: queued messages removed by their ids, each by whom it is
// allowed.
#pragma once

#include <string>
#include <vector>

// -Mrm: removes the queued messages of ids, each a file's name in the
// user's own queue or in the system spool; a user removes only their own
// spool files, root any. A line for each on standard error; 0, else the
// last failure's status (64: no queue name, 66: in no queue, 77: another
// user's, 75: being delivered now, 74: it could not be removed).
int removequeued(const std::vector<std::string> &ids);
