/* How the test guest's agent freezes its pattern writer: the agent creates FREEZE_REQUEST; the writer
 * finishes its round, creates FREEZE_DONE and waits until the request is gone, then removes FREEZE_DONE
 * and goes on. Both files lie in the guest's memory-backed root. */
#ifndef PALLASTON_GUEST_FREEZE_FILES_H
#define PALLASTON_GUEST_FREEZE_FILES_H

#define FREEZE_REQUEST "/freeze-request"
#define FREEZE_DONE "/freeze-done"

#endif
