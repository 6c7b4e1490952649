// OpenCV's parallel loops off: our OpenCV work (the segmentation model, the
// shrinking of a replacement picture) runs on threads of its own already,
// and a worker pool would spin beside them for little gain.
#pragma once

namespace glimmerframe {

// Sets OpenCV to run every parallel loop on its calling thread, once per
// process, before the first OpenCV call that could start a pool.
void keep_opencv_on_calling_thread();

}  // namespace glimmerframe
