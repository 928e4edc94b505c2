// A program started by a client for a single-use class that finds, before
// it serves, that it cannot: the client is told at once (its creation
// fails with CO_E_SERVER_EXEC_FAILURE) instead of being handed the bus
// name of a process about to end.
#pragma once

// Closes the pipe to the waiting client without naming this process; a
// later resume of the class objects names nobody. Does nothing when the
// process was not started for a single use or already answered.
void CoRefuseSingleUse();
