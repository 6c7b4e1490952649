// The window's textures in OpenGL: the context the native runner hands the
// application. Needs a current OpenGL context on the calling thread.
#pragma once

#include "app/gui_context.h"

namespace glimmerframe {

class GlTextureContext : public GuiContext {
public:
    TextureHandle load_texture(const std::string& name, RgbaView image) override;
    // Same size: the pixels are replaced in place, with no new storage.
    void replace_texture(TextureHandle& texture, RgbaView image) override;
    void free_texture(const TextureHandle& texture) override;
};

}  // namespace glimmerframe
