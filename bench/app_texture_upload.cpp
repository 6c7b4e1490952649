// The upload of a 640x360 preview picture into its texture, on a real
// OpenGL context (Mesa under Xvfb: `make bench` runs it on a private X
// server).
#include <benchmark/benchmark.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdio>
#include <vector>

#include "app/gl_textures.h"

namespace {

using namespace glimmerframe;

void BM_ReplacePreviewTexture(benchmark::State& state) {
    GlTextureContext context;
    RgbaImage image{640, 360, std::vector<std::uint8_t>(640 * 360 * 4, 90)};
    TextureHandle texture = context.load_texture("video", image);
    std::uint8_t shade = 0;
    for (auto _ : state) {
        state.PauseTiming();
        image.bytes[0] = ++shade;  // a new picture each time
        state.ResumeTiming();
        context.replace_texture(texture, image);
        glFinish();  // the copy is done when the driver has it, not when the call returns
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 640 * 360 * 4);
}
BENCHMARK(BM_ReplacePreviewTexture)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!glfwInit()) {
        std::puts("app_texture_upload: no display; run it under scripts/with-display");
        return 0;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(64, 64, "texture upload", nullptr, nullptr);
    if (!window) {
        std::puts("app_texture_upload: no OpenGL 3.3 context");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
