#include "media/opencv_threads.h"

#include <mutex>

#include <opencv2/core.hpp>

namespace glimmerframe {

void keep_opencv_on_calling_thread() {
    // The setting is process-wide; changing it while a loop runs elsewhere
    // is not safe, so it is made once, before any loop.
    static std::once_flag once;
    std::call_once(once, [] { cv::setNumThreads(1); });
}

}  // namespace glimmerframe
