/*
 * Creates, refills and deletes OpenGL textures for ImGui to draw. The GL name travels inside the
 * handle's ImTextureID as an integer, so each call casts it back instead of looking it up in a
 * table.
 */
#include "app/gl_textures.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>

#include <cstdint>

namespace glimmerframe {
namespace {

// GL reads width x height x 4 bytes from the pointer and does not know the span's length, so the
// caller must supply them all.
void upload(GLuint id, RgbaView image) {
    glBindTexture(GL_TEXTURE_2D, id);
    // The rows have no padding. At width 3 a row is 12 bytes, which an alignment of 8 would read
    // as 16.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.bytes.data());
}

}  // namespace

TextureHandle GlTextureContext::load_texture(const std::string& name, RgbaView image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // GL's default minifying filter needs mipmaps; without this the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    upload(id, image);
    return TextureHandle{reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(id)), name, image.width,
                         image.height};
}

void GlTextureContext::replace_texture(TextureHandle& texture, RgbaView image) {
    const auto id = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture.id));
    // A changed size gets new storage under the same GL name, so the id and the filter settings
    // stay valid.
    if (texture.width == image.width && texture.height == image.height) {
        glBindTexture(GL_TEXTURE_2D, id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, image.bytes.data());
    } else {
        upload(id, image);
    }
    texture.width = image.width;
    texture.height = image.height;
}

void GlTextureContext::free_texture(const TextureHandle& texture) {
    const auto id = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture.id));
    glDeleteTextures(1, &id);
}

}  // namespace glimmerframe
