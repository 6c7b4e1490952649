/*
 * Turns a text into a QR module grid with libqrencode and paints it as filled rectangles in
 * ImGui's draw list. The painter runs each frame and asks the cache first, so a text that stays
 * the same is encoded once and then copied out. One mutex guards the cached entries and the
 * encoding count, and it is held during an encoding too.
 */
#include "app/qr_painter.h"

#include <deque>
#include <mutex>
#include <utility>

#include <imgui_internal.h>
#include <qrencode.h>

#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"

namespace glimmerframe {
namespace {

constexpr std::size_t kCacheSize = 4;
constexpr float kQuietModules = 2.5f;
constexpr float kOverlap = 0.6f;
constexpr float kSquareRadius = 14.0f;
constexpr Color32 kLight{255, 255, 255};
constexpr Color32 kDark{11, 11, 12};

struct QrCacheEntry {
    std::string text;
    QrSymbol symbol;
};

// Process-wide; the GUI thread is the only user, the lock keeps it honest.
struct QrCache {
    std::mutex mutex;
    std::deque<QrCacheEntry> entries;  // oldest first
    std::uint64_t encodings = 0;
};

QrCache& cache() {
    static QrCache c;
    return c;
}

}  // namespace

std::optional<QrSymbol> encode_qr(std::string_view text) {
    const std::string owned(text);  // libqrencode wants a terminated string
    // The C string would end at an embedded zero and the code would carry a shortened text, so
    // such a text gets no symbol.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    // Byte mode as the hint: numeric and alphanumeric runs are still found,
    // but UTF-8 bytes are never taken for Shift-JIS kanji.
    QRcode* code = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return std::nullopt;
    QrSymbol symbol;
    symbol.width = code->width;
    const std::size_t n = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    symbol.modules.resize(n);
    // libqrencode keeps the colour in bit 0 and the module's role in the higher bits, so only bit
    // 0 is kept. The copy must come before QRcode_free.
    for (std::size_t i = 0; i < n; ++i) symbol.modules[i] = code->data[i] & 1;
    QRcode_free(code);
    return symbol;
}

std::optional<QrSymbol> cached_qr(std::string_view text) {
    QrCache& c = cache();
    std::lock_guard lock(c.mutex);
    // A hit does not move its entry, so the one dropped later is the oldest encoded, not the least
    // recently used.
    for (const auto& e : c.entries)
        if (e.text == text) return e.symbol;
    std::optional<QrSymbol> symbol = encode_qr(text);
    // Failed attempts count as well, but leave no entry: the same text is tried again on the next
    // call.
    ++c.encodings;
    if (!symbol) return std::nullopt;
    c.entries.push_back(QrCacheEntry{std::string(text), *symbol});
    if (c.entries.size() > kCacheSize) c.entries.pop_front();
    return symbol;
}

std::vector<std::string> qr_cache_texts() {
    QrCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::vector<std::string> out;
    for (const auto& e : c.entries) out.push_back(e.text);
    return out;
}

std::uint64_t qr_cache_encodings() {
    QrCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.encodings;
}

Rect qr_module_rect(ImVec2 square_min, float side, int width, int column, int row) {
    // The quiet zone takes 2.5 modules on both sides: with side 300 and width 25 the pitch is 300
    // / 30 = 10, column 0 starts at 25 and column 24 at 265.
    const float pitch = side / (static_cast<float>(width) + 2 * kQuietModules);
    const float x = square_min.x + kQuietModules * pitch + static_cast<float>(column) * pitch;
    const float y = square_min.y + kQuietModules * pitch + static_cast<float>(row) * pitch;
    return Rect{ImVec2(x, y), ImVec2(x + pitch + kOverlap, y + pitch + kOverlap)};
}

void pairing_qr_painter(std::string_view text, float side) {
    const std::optional<QrSymbol> symbol = cached_qr(text);

    const Rect square = place(ImVec2(side, side));
    const ImGuiID id = id_from_text("QR code");
    ImGui::KeepAliveID(id);
    // Registered by hand because only hovering is wanted: ItemHoverable marks the id as hovered,
    // and with no button behaviour a click does nothing.
    ImGui::ItemAdd(ImRect(square.min, square.max), id);
    (void)ImGui::ItemHoverable(ImRect(square.min, square.max), id);
    probe_report(ProbedWidget{"pairing_qr_painter", WidgetKind::Frame, "QR code", {}, {}, !items_disabled(), square, id});

    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The light ground goes down first, since only dark modules are painted over it; both colours
    // are fixed, so the contrast does not follow the theme.
    dl->AddRectFilled(square.min, square.max, col(kLight), kSquareRadius);
    if (!symbol) return;  // too long for any symbol: the blank square says so
    const ImU32 dark = col(kDark);
    for (int r = 0; r < symbol->width; ++r)
        for (int c = 0; c < symbol->width; ++c)
            if (symbol->modules[static_cast<std::size_t>(r) * static_cast<std::size_t>(symbol->width) +
                                static_cast<std::size_t>(c)]) {
                const Rect m = qr_module_rect(square.min, side, symbol->width, c, r);
                dl->AddRectFilled(m.min, m.max, dark);
            }
}

}  // namespace glimmerframe
