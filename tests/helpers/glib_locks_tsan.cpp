// GLib's mutexes and conditions wait on futexes of their own, which
// ThreadSanitizer cannot see, so every hand-off through a GStreamer queue,
// pad or task looked like a race. Linked into a test program built with
// the tool, these wrappers take the place of GLib's lock calls made by
// GStreamer and its plug-ins: each calls GLib's own function and tells the
// tool that the lock was taken or let go. Calls GLib makes inside itself
// stay unseen. Without the tool the file is empty.
#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <glib.h>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void g_mutex_lock(GMutex* m) {
    static auto f = real<void (*)(GMutex*)>("g_mutex_lock");
    f(m);
    __tsan_acquire(m);
}

gboolean g_mutex_trylock(GMutex* m) {
    static auto f = real<gboolean (*)(GMutex*)>("g_mutex_trylock");
    const gboolean locked = f(m);
    if (locked) __tsan_acquire(m);
    return locked;
}

void g_mutex_unlock(GMutex* m) {
    static auto f = real<void (*)(GMutex*)>("g_mutex_unlock");
    __tsan_release(m);
    f(m);
}

void g_rec_mutex_lock(GRecMutex* m) {
    static auto f = real<void (*)(GRecMutex*)>("g_rec_mutex_lock");
    f(m);
    __tsan_acquire(m);
}

gboolean g_rec_mutex_trylock(GRecMutex* m) {
    static auto f = real<gboolean (*)(GRecMutex*)>("g_rec_mutex_trylock");
    const gboolean locked = f(m);
    if (locked) __tsan_acquire(m);
    return locked;
}

void g_rec_mutex_unlock(GRecMutex* m) {
    static auto f = real<void (*)(GRecMutex*)>("g_rec_mutex_unlock");
    __tsan_release(m);
    f(m);
}

void g_rw_lock_writer_lock(GRWLock* l) {
    static auto f = real<void (*)(GRWLock*)>("g_rw_lock_writer_lock");
    f(l);
    __tsan_acquire(l);
}

void g_rw_lock_writer_unlock(GRWLock* l) {
    static auto f = real<void (*)(GRWLock*)>("g_rw_lock_writer_unlock");
    __tsan_release(l);
    f(l);
}

void g_rw_lock_reader_lock(GRWLock* l) {
    static auto f = real<void (*)(GRWLock*)>("g_rw_lock_reader_lock");
    f(l);
    __tsan_acquire(l);
}

void g_rw_lock_reader_unlock(GRWLock* l) {
    static auto f = real<void (*)(GRWLock*)>("g_rw_lock_reader_unlock");
    __tsan_release(l);
    f(l);
}

// Waiting lets go of the mutex and takes it again.
void g_cond_wait(GCond* c, GMutex* m) {
    static auto f = real<void (*)(GCond*, GMutex*)>("g_cond_wait");
    __tsan_release(m);
    f(c, m);
    __tsan_acquire(m);
}

gboolean g_cond_wait_until(GCond* c, GMutex* m, gint64 end_time) {
    static auto f = real<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
    __tsan_release(m);
    const gboolean signalled = f(c, m, end_time);
    __tsan_acquire(m);
    return signalled;
}

}  // extern "C"

#endif
