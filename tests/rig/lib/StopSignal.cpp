/*
 * Blocks the stop signals in the calling thread and takes them synchronously with sigwait, so
 * shutdown runs as ordinary code and not inside a signal handler.
 */
#include "tests/rig/lib/StopSignal.h"

#include <pthread.h>
#include <signal.h>

namespace tessra::rig {
namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockStopSignals() {
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
    sigset_t set = StopSet();
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace tessra::rig
