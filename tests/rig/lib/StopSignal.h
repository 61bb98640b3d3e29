#pragma once

namespace tessra::rig {

// For the rig's commands: block SIGINT, SIGTERM and SIGHUP before any thread starts, so that
// only WaitForStopSignal receives them, then wait there to shut down in order.
void BlockStopSignals();
int WaitForStopSignal();

}  // namespace tessra::rig
