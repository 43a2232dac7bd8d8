// Placeholder until the worker thread is built: it only waits for its stop.
#include <chrono>
#include <thread>

#include "vornaserver/core/vorna_service.h"

namespace vorna {

void VornaService::WorkerThread() {
  while (worker_running_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool VornaService::HandleGpuReportedPdFailures() { return false; }
bool VornaService::UpdateDgProgress() { return false; }
bool VornaService::RunCCScheduler() { return false; }
bool VornaService::PollPdHealth() { return false; }
bool VornaService::CheckInternalIoFailures() { return false; }
bool VornaService::AllDgsIdle() { return false; }

}  // namespace vorna
