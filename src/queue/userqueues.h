// The users' own queues and the system's queue runs: a user's run that
// queues marks her queue as waiting (see waiting.h), and root's queue run
// delivers each marked queue as its user, never reading her files itself.
#pragma once

// After a message was queued in the user's own queue: the queue marked as
// waiting through the spool's helper, so that the system's runs retry it.
// Nothing when the run is root's or there is no helper; one line when the
// helper cannot mark it.
void markwaiting();

// Root's queue run: for each marker, the oldest first, that user's
// "sendmail -q --due" run as her (her uid, gid and groups, her home from the
// password entry, a clean environment), stopped after a time limit; the
// marker goes only once her queue is seen empty, and stays when a second
// look, with the marker taken away meanwhile, finds a message she queued
// (one her helper made again meanwhile is newer); a run stopped between the
// two leaves the marker to the next. A marker that stays goes behind the
// others. Her run holds none of root's descriptors: what it says is passed
// on, each line led by her name. A marker not owned by the user it
// names, or naming root, no user, no absolute home or an expired account,
// or not a file, is said and removed.
void runwaitingqueues();
