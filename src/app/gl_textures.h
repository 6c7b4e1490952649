// The window's textures in OpenGL: the context the native runner hands the
// application. Needs a current OpenGL context on the calling thread.
#pragma once

#include "app/gui_context.h"

namespace glimmerframe {

class GlTextureContext : public GuiContext {
public:
    TextureHandle load_texture(const std::string& name, const RgbaImage& image) override;
    // Same size: the pixels are replaced in place, with no new storage.
    void replace_texture(TextureHandle& texture, const RgbaImage& image) override;
    void free_texture(const TextureHandle& texture) override;
};

}  // namespace glimmerframe
