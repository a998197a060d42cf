#include "hdsdk/logging.h"

namespace hdsdk {
namespace internal {

std::atomic<Logger*> logger_slot{nullptr};

}  // namespace internal

void SetLogger(Logger* logger) { internal::logger_slot.store(logger, std::memory_order_release); }

}  // namespace hdsdk
