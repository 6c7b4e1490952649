// settings.json: any file either loads or is refused, and what loads is
// written back to a file that loads equal.
#include <cstdlib>

#include "records/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glimmerframe;
    auto s = settings_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!s.ok()) return 0;
    if (s->scenes.size() != 4) std::abort();
    auto again = settings_from_json(settings_to_json(*s));
    if (!again.ok() || !(*again == *s)) std::abort();
    return 0;
}
