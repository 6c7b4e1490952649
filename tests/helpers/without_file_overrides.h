// Root reads and writes through permission bits. For one scope the calling
// thread gives up that power (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave
// its effective set, staying permitted), so a file of mode 0000 cannot be
// read, as for any user; the capabilities come back after.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace glimmerframe::testing {

class WithoutFileOverrides {
public:
    WithoutFileOverrides() {
        ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!ok_) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverrides() {
        if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileOverrides(const WithoutFileOverrides&) = delete;
    WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

}  // namespace glimmerframe::testing
