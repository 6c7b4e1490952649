/*
 * Blurs or replaces the background of YUY2 frames in place, with the slow work kept on two worker
 * threads. For a frame, process_background offers a small RGB copy to the model thread if its
 * one-place inbox is free, looks after the chosen picture, then mixes by the latest published
 * mask, which may stem from an earlier frame. Workers are started on demand and end by themselves
 * when idle, clearing a running flag under the mutex that guards their requests; the frame thread
 * reads that flag to decide whether to start another. Shutdown signals both workers before joining
 * them.
 */
#include "media/background/processor.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "media/background/builtin.h"
#include "media/background/picture_frame.h"
#include "media/effects.h"
#include "base/logging.h"
#include "media/picture.h"

namespace glimmerframe {

namespace {

using namespace std::chrono_literals;

// A gap this long between processed frames makes the last mask too old to use.
constexpr auto kStaleMask = 1s;
constexpr auto kPictureRetry = 5s;
// Blur strength used while a chosen picture is loading or has failed.
constexpr float kImageFallbackBlur = 0.6f;
// Frames per timing report, about ten seconds at 30 frames a second.
constexpr std::uint32_t kTimingWindow = 300;

// The logger is looked up on first use. Initialising a local static is thread-safe, which matters
// because the frame thread and both workers log through it.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("glimmerframe_receiver::background::processor");
    return logger;
}

// A path or name in double quotes with escapes, so that outside text cannot
// forge log lines.
std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (char c : logging::escape_control(text)) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Linux keeps 15 bytes of a thread's name.
void name_this_thread(std::string_view name) {
    // pthread_setname_np refuses longer names instead of cutting them, so without this the
    // 16-character "background-model" would not be set at all; it shows as "background-mode".
    const std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

// Puts the network behind the Segmenter interface and owns it. The model thread holds this object,
// so the network is freed when that thread ends and loaded again when a later one starts.
class ModelSegmenter final : public Segmenter {
public:
    explicit ModelSegmenter(SegmentationModel model) : model_(std::move(model)) {}
    Result<std::vector<std::uint8_t>> segment(std::span<const std::uint8_t> input,
                                              const SegmentationShared& shared) override {
        return segment_frame(model_, input, shared);
    }

private:
    SegmentationModel model_;
};

// Body of the "background-model" thread.
void model_thread(std::shared_ptr<SegmentationShared> shared,
                  std::function<Result<std::unique_ptr<Segmenter>>()> load,
                  std::chrono::milliseconds idle) {
    name_this_thread("background-model");
    // Loading runs here, so the frame thread does not wait for it; frames pass meanwhile without a
    // new mask.
    auto loaded = load();
    if (!loaded.ok()) {
        log()->warn("could not load the background model ({}); background effects are disabled",
                    loaded.error().to_string());
        // Once this is set, process_background offers no more inputs, so a failed load is not
        // repeated with the next frame.
        shared->failed.store(true);
        std::lock_guard lock(shared->input_mutex);
        shared->in.input.reset();
        shared->in.running = false;
        return;
    }
    std::unique_ptr<Segmenter> segmenter = std::move(loaded).value();
    // Limits the warning below to one per run of this thread, since a model that fails on one
    // frame may well fail on many.
    bool warned = false;
    for (;;) {
        std::unique_lock lock(shared->input_mutex);
        const auto deadline = std::chrono::steady_clock::now() + idle;
        // The predicate is tested before sleeping, so an input stored before this thread got here
        // is found even though its notification went unheard. The deadline is set anew on each
        // round, so time spent on inference does not count as idle.
        shared->wake.wait_until(lock, deadline,
                                [&] { return shared->in.input.has_value() || shared->in.stop; });
        std::optional<std::vector<std::uint8_t>> input = std::move(shared->in.input);
        // Moving from an optional leaves it holding a moved-from value; without the reset the
        // inbox would still look full and offer_model_input would bring nothing new.
        shared->in.input.reset();
        // The empty inbox is seen and the running flag cleared under one lock. The frame thread
        // therefore either stores its input in time for this thread to take it, or finds the flag
        // down and starts a new thread.
        if (shared->in.stop || !input) {
            shared->in.running = false;
            return;
        }
        // Unlocked during inference, so the frame thread can already leave the next input.
        lock.unlock();

        auto mask = segmenter->segment(*input, *shared);
        if (!mask.ok()) {
            if (!warned) {
                warned = true;
                log()->warn("background model failed on a frame: {}", mask.error().to_string());
            }
            continue;
        }
        // The counter lives in the shared state, so numbering goes on when this thread is
        // restarted and the frame thread can tell a new mask from the one it has scaled.
        const std::uint64_t number = shared->mask_counter.fetch_add(1);
        auto published = std::make_shared<PersonMask>();
        published->bytes = std::move(mask).value();
        // Mask and number change together under the lock. Readers that copied the old pointer keep
        // that mask alive until they let go of it.
        std::lock_guard out(shared->output_mutex);
        shared->output.mask = std::move(published);
        shared->output.mask_number = number;
    }
}

// The frame as the model sees it: stretched to 256 x 144, RGB.
std::vector<std::uint8_t> model_input(std::span<const std::uint8_t> frame, std::uint64_t width,
                                      std::uint64_t height) {
    // Shrinking before converting means only 36,864 pixels go through the colour conversion.
    auto small = downscale_yuy2(frame, width, height, kModelWidth, kModelHeight);
    auto rgba = yuy2_to_rgba(small, kModelWidth, kModelHeight);
    std::vector<std::uint8_t> rgb(kModelInputBytes);
    // Copies four bytes to three, leaving out alpha: pixel 1 moves from bytes 4..6 to 3..5.
    for (std::size_t i = 0, j = 0; i + 3 < rgba.size() && j + 2 < rgb.size(); i += 4, j += 3) {
        rgb[j] = rgba[i];
        rgb[j + 1] = rgba[i + 1];
        rgb[j + 2] = rgba[i + 2];
    }
    return rgb;
}

// Joins the worker that has ended (it cleared its running flag) and starts
// another. The error text if the thread could not be started.
template <typename... Args>
std::optional<std::string> restart_worker(std::thread& worker, Args&&... args) {
    // Assigning to a std::thread that is still joinable terminates the program, so the ended one
    // is joined first. The wait is short because a worker clears its flag as its last act before
    // returning.
    if (worker.joinable()) worker.join();
    try {
        worker = std::thread(std::forward<Args>(args)...);
        return std::nullopt;
    } catch (const std::system_error& e) {
        return e.what();
    }
}

void offer_model_input(FrameProcessor& p, std::span<const std::uint8_t> frame) {
    SegmentationShared& shared = *p.segmentation;
    std::unique_lock lock(shared.input_mutex);
    if (shared.in.input) return;  // the model has not taken the last one yet
    // The conversion runs unlocked so that it does not hold up the model thread. The inbox stays
    // free in between, as the worker only empties it; this relies on a single thread offering
    // frames.
    lock.unlock();
    auto rgb = model_input(frame, p.width, p.height);
    lock.lock();
    shared.in.input = std::move(rgb);
    const bool start = !shared.in.running;
    // Raised before the thread exists, under the same lock as the input, so the two are never seen
    // out of step.
    shared.in.running = true;
    lock.unlock();
    if (!start) {
        shared.wake.notify_one();
        return;
    }
    if (auto error = restart_worker(p.model_worker, model_thread, p.segmentation, p.hooks.load_segmenter,
                                    p.hooks.model_idle)) {
        log()->warn("could not start the background model thread: {}", *error);
        lock.lock();
        // Undoes the claim made above, so that the next frame tries to start the thread again.
        shared.in.running = false;
        shared.in.input.reset();
        return;
    }
    shared.wake.notify_one();
}

void warn_once(FrameProcessor& p, const std::string& path, const std::string& message) {
    // insert reports true only for a path not yet in the set, so a picture that keeps failing is
    // logged once until a success removes it.
    if (p.warned_paths.insert(path).second) log()->warn("{}", message);
}

// Hands a path to the picture worker under a fresh number. A request not yet picked up is
// overwritten, and one in progress notices at its next check that its number is no longer wanted,
// so quick changes of picture do not queue up.
void request_picture(FrameProcessor& p, const std::string& path, SteadyTime now) {
    const std::uint64_t n = ++p.request_counter;
    PictureState state = PictureLoading{n};
    bool start = false;
    {
        std::lock_guard lock(p.picture_slot->mutex);
        PictureSlot& slot = *p.picture_slot;
        slot.wanted_number = n;
        slot.request_number = n;
        slot.request_path = path;
        slot.result.reset();
        // A worker that is still running looks for another request before it ends, so a new thread
        // is needed only when the flag is down.
        start = !slot.running;
        slot.running = true;
    }
    std::optional<std::string> start_error;
    if (start) start_error = restart_worker(p.picture_worker, background_worker, p.picture_slot, p.width, p.height);
    if (start_error) {
        {
            std::lock_guard lock(p.picture_slot->mutex);
            p.picture_slot->running = false;
            p.picture_slot->request_path.reset();
        }
        // Recorded as a failure like a bad picture, so the start is tried again after
        // kPictureRetry.
        state = PictureFailed{now};
        warn_once(p, path,
                  fmt::format("could not start loading background image {}: {}", debug_text(path), *start_error));
    }
    p.picture = PreparedPicture{path, std::move(state), p.width, p.height};
}

void update_picture(FrameProcessor& p, const std::string& path, SteadyTime now) {
    PreparedPicture& picture = p.picture;
    // A change of output size counts as a new picture, since the prepared frame fits one size
    // only.
    const bool same = picture.path && *picture.path == path && picture.width == p.width &&
                      picture.height == p.height;
    if (!same) {
        request_picture(p, path, now);
    } else if (auto* failed = std::get_if<PictureFailed>(&picture.state)) {
        // A failure at 10 s is retried from 15 s on. The first test avoids a negative difference
        // if the clock reads earlier than the failure.
        if (now < failed->at || now - failed->at < kPictureRetry) return;  // blurred meanwhile
        request_picture(p, path, now);
    }

    // Looked up after the requests above, because they replace the state. A picture that is ready
    // or has just failed leaves here without taking the lock.
    auto* loading = std::get_if<PictureLoading>(&picture.state);
    if (!loading) return;
    std::optional<PictureResult> result;
    {
        std::lock_guard lock(p.picture_slot->mutex);
        PictureSlot& slot = *p.picture_slot;
        // The number must match, so a result made for an earlier request cannot be shown under the
        // present path.
        if (slot.result && slot.result_number == loading->request) {
            result = std::move(slot.result);
            slot.result.reset();
        }
    }
    if (!result) return;
    // The result holds either an error text or the finished YUY2 bytes.
    if (auto* text = std::get_if<std::string>(&*result)) {
        warn_once(p, path,
                  fmt::format("could not load background image {}: {}; blurring instead", debug_text(path), *text));
        picture.state = PictureFailed{now};
    } else {
        // Forgetting the warning lets a later failure of the same path be logged again.
        p.warned_paths.erase(path);
        picture.state = PictureReady{std::move(std::get<std::vector<std::uint8_t>>(*result))};
    }
}

// The picture for one request, made off the frame thread.
PictureResult make_picture(PictureSlot& slot, std::uint64_t number, const std::string& path,
                           std::uint64_t width, std::uint64_t height) {
    constexpr std::string_view kBuiltin = "builtin:";
    if (path.size() >= kBuiltin.size() && path.compare(0, kBuiltin.size(), kBuiltin) == 0) {
        // For "builtin:name" this leaves "name". The picture is rendered at the output size, so
        // picture_to_yuy2 works with step 1 and merely converts the colours.
        const std::string name = path.substr(kBuiltin.size());
        auto rgba = render_builtin_background(name, width, height);
        if (!rgba) return fmt::format("no built-in background {}", debug_text(name));
        return picture_to_yuy2(*rgba, width, height, width, height);
    }
    auto decoded = read_picture_file(path);
    if (!decoded.ok()) return decoded.error().to_string();
    Picture picture = std::move(decoded).value();
    // This text does not reach the log: background_worker compares the number again and drops the
    // result. The checks sit between the slow steps, so an abandoned request ends early.
    const std::string not_wanted = "no longer wanted";
    if (!picture_still_wanted(slot, number)) return not_wanted;
    // Much larger pictures are shrunk to about twice the output first.
    const double f = std::max(2.0 * static_cast<double>(width) / static_cast<double>(picture.width),
                              2.0 * static_cast<double>(height) / static_cast<double>(picture.height));
    // The larger ratio keeps both sides at twice the output or more, up to rounding. For 1280 x
    // 720 output a 6000 x 4000 picture has ratios 0.427 and 0.36, so it shrinks to 2560 x 1707;
    // pictures with f of 1 or more are left alone.
    if (f < 1.0) {
        const auto w = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(f * picture.width)));
        const auto h = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(f * picture.height)));
        picture = shrink_picture(picture, w, h);
    }
    if (!picture_still_wanted(slot, number)) return not_wanted;
    return picture_to_yuy2(picture.rgba, picture.width, picture.height, width, height);
}

// Adds one frame to the timing window and reports at the end of it. For 300 frames that took 1500
// ms in total the mean is 5.00 ms; 150 masks within 10 s read as 15.0 masks/s.
void account_time(FrameProcessor& p, SteadyTime start) {
    const SteadyTime now = p.hooks.now();
    const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                                     : std::chrono::nanoseconds{0};
    if (!p.window_start) p.window_start = now;
    p.frames_in_window += 1;
    p.busy_total += elapsed;
    p.busy_max = std::max(p.busy_max, elapsed);
    if (p.frames_in_window < kTimingWindow) return;
    if (log()->should_log(spdlog::level::debug)) {
        // The lower bound keeps the mask rate finite when the clock hook has hardly moved.
        const double seconds =
            std::max(std::chrono::duration<double>(now - *p.window_start).count(), 0.001);
        log()->debug("background: {} frames, process mean {:.2f} ms, max {:.2f} ms, {:.1f} masks/s",
                     p.frames_in_window,
                     std::chrono::duration<double, std::milli>(p.busy_total).count() / p.frames_in_window,
                     std::chrono::duration<double, std::milli>(p.busy_max).count(),
                     p.masks_in_window / seconds);
    }
    // The window restarts even when debug logging is off, so switching it on later does not report
    // a long, stale stretch.
    p.busy_total = std::chrono::nanoseconds{0};
    p.busy_max = std::chrono::nanoseconds{0};
    p.frames_in_window = 0;
    p.masks_in_window = 0;
    p.window_start = now;
}

}  // namespace

Result<std::unique_ptr<Segmenter>> load_builtin_segmenter() {
    GF_TRY(auto model, load_segmentation_model());
    return std::unique_ptr<Segmenter>(std::make_unique<ModelSegmenter>(std::move(model)));
}

// Fills in the real loader and clock for hooks left empty. No thread starts here: the first
// processed frame does that. The two shared states are held by shared_ptr because the workers keep
// their own references.
std::unique_ptr<FrameProcessor> new_frame_processor(std::uint64_t width, std::uint64_t height,
                                                    ProcessorHooks hooks) {
    auto p = std::make_unique<FrameProcessor>();
    p->width = width;
    p->height = height;
    if (!hooks.load_segmenter) hooks.load_segmenter = load_builtin_segmenter;
    if (!hooks.now) hooks.now = [] { return std::chrono::steady_clock::now(); };
    p->hooks = std::move(hooks);
    p->picture = PreparedPicture{};
    p->segmentation = std::make_shared<SegmentationShared>();
    p->picture_slot = std::make_shared<PictureSlot>();
    return p;
}

// The stop signal has to come before the joins; otherwise the model thread would sit out its idle
// time first. Work already under way is still waited for: an inference to its end, a picture to
// its next check.
FrameProcessor::~FrameProcessor() {
    if (segmentation && picture_slot) stop_background_processor(*segmentation, *picture_slot);
    if (model_worker.joinable()) model_worker.join();
    if (picture_worker.joinable()) picture_worker.join();
}

void stop_background_processor(SegmentationShared& segmentation, PictureSlot& picture_slot) {
    {
        std::lock_guard lock(segmentation.input_mutex);
        // Set under the mutex, so the model thread cannot miss it between testing its predicate
        // and going to sleep.
        segmentation.in.stop = true;
    }
    segmentation.wake.notify_all();
    std::lock_guard lock(picture_slot.mutex);
    // Withdrawing the wanted number makes a picture in progress stop at its next check, and
    // clearing the path lets the worker end instead of taking another request.
    picture_slot.wanted_number = 0;
    picture_slot.request_path.reset();
}

bool picture_still_wanted(PictureSlot& slot, std::uint64_t number) {
    std::lock_guard lock(slot.mutex);
    return slot.wanted_number == number;
}

void background_worker(std::shared_ptr<PictureSlot> slot, std::uint64_t width, std::uint64_t height) {
    name_this_thread("background-image");
    for (;;) {
        std::uint64_t number = 0;
        std::string path;
        {
            std::lock_guard lock(slot->mutex);
            // As in the model thread, the check and the flag share one lock, so a request cannot
            // slip in between them and be left lying.
            if (!slot->request_path) {
                slot->running = false;
                return;
            }
            number = slot->request_number;
            path = std::move(*slot->request_path);
            slot->request_path.reset();
        }
        // Made without the lock, so the frame thread can replace or withdraw the request
        // meanwhile.
        PictureResult result = make_picture(*slot, number, path, width, height);
        std::lock_guard lock(slot->mutex);
        // The result is kept only if no newer request came in; update_picture collects it on a
        // later frame.
        if (slot->wanted_number == number) {
            slot->result_number = number;
            slot->result = std::move(result);
        }
    }
}

void process_background(FrameProcessor& p, std::span<std::uint8_t> frame, const Background& background) {
    const BackgroundImage* image = background.image();
    // Leaving Image forgets a failed picture (so coming back retries at once)
    // but keeps a ready one.
    if (!image && std::holds_alternative<PictureFailed>(p.picture.state)) p.picture.path.reset();

    const std::uint64_t frame_bytes = p.width * p.height * 2;
    // Frames skipped here do not touch last_frame, so time spent switched off counts towards the
    // stale-mask gap below.
    if (p.width == 0 || p.height == 0 || background.is_off() || frame.size() < frame_bytes) return;
    frame = frame.first(frame_bytes);

    const SteadyTime start = p.hooks.now();
    // After a pause the person has probably moved, so the old outline is dropped and frames pass
    // unchanged until a new mask arrives. The scaled copy goes with it.
    if (p.last_frame && start >= *p.last_frame && start - *p.last_frame >= kStaleMask) {
        std::lock_guard lock(p.segmentation->output_mutex);
        p.segmentation->output.mask.reset();
        p.mask_cache_valid = false;
    }
    p.last_frame = start;

    if (!p.segmentation->failed.load()) offer_model_input(p, frame);
    if (image) update_picture(p, image->path, start);

    std::shared_ptr<const PersonMask> mask;
    std::uint64_t mask_number = 0;
    {
        std::lock_guard lock(p.segmentation->output_mutex);
        // Only the pointer is copied under the lock; a published mask is not modified, so scaling
        // can read it unlocked.
        mask = p.segmentation->output.mask;
        mask_number = p.segmentation->output.mask_number;
    }
    if (mask) {
        const std::uint64_t pixels = p.width * p.height;
        // Masks usually come more slowly than frames, so the scaled mask is reused until the
        // number changes.
        if (!p.mask_cache_valid || p.mask_cache_number != mask_number) {
            // scale_mask writes every byte; a mask it refuses (a size of 0, too
            // few bytes) keeps the whole frame.
            p.scaled_mask.resize(pixels);
            if (!scale_mask(mask->bytes, mask->width, mask->height, p.width, p.height, p.scaled_mask, p.scratch)) {
                std::fill(p.scaled_mask.begin(), p.scaled_mask.end(), 255);
            }
            p.mask_cache_valid = true;
            p.mask_cache_number = mask_number;
            // Counts masks actually put to use, not those published: one replaced before a frame
            // picked it up is missed.
            p.masks_in_window += 1;
        }

        // While the picture is loading or failed, the blur below stands in for it, so the real
        // background is not shown sharp.
        const auto* ready = std::get_if<PictureReady>(&p.picture.state);
        if (image && p.picture.path && ready) {
            if (ready->yuy2.size() >= frame_bytes) {
                composite_person(frame, ready->yuy2, p.scaled_mask, p.width, p.height);
            }
        } else {
            // The blur is made row by row as the mix needs it.
            const float strength = background.blur() ? background.blur()->strength : kImageFallbackBlur;
            blur_composite(frame, p.width, p.height, strength, p.scaled_mask, p.scratch);
        }
    }

    account_time(p, start);
}

Result<std::vector<std::uint8_t>> segment_frame(SegmentationModel& model,
                                                std::span<const std::uint8_t> input,
                                                const SegmentationShared& shared) {
    GF_TRY(auto output, model.infer(input));
    // The last published mask is averaged into the new one by finish_mask, which steadies the
    // outline: cells of 200 before and 100 now give 150, ahead of the box filter. After a stale
    // mask was dropped there is none, and the new mask stands alone. The shared_ptr keeps the old
    // mask alive after the lock is released.
    std::shared_ptr<const PersonMask> previous;
    {
        std::lock_guard lock(shared.output_mutex);
        previous = shared.output.mask;
    }
    return finish_mask(output, previous.get());
}

}  // namespace glimmerframe
