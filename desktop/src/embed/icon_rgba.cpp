// Build-time tool: turns the window icon's PNG into raw RGBA pixels as a C++
// include, so the window sets its icon without decoding a picture at start.
//   fenwy-icon-rgba <icon.png> <out.inc>
#include <cstdio>
#include <fstream>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fenwy-icon-rgba <icon.png> <out.inc>\n");
    return 2;
  }
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(argv[1], &w, &h, &n, 4);
  if (!px) {
    std::fprintf(stderr, "fenwy-icon-rgba: cannot read %s: %s\n", argv[1], stbi_failure_reason());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Generated from " << argv[1] << " by fenwy-icon-rgba.\n"
      << "inline constexpr int kWindowIconWidth = " << w << ";\n"
      << "inline constexpr int kWindowIconHeight = " << h << ";\n"
      << "inline constexpr unsigned char kWindowIconRgba[] = {";
  for (int i = 0; i < w * h * 4; ++i) out << (i % 24 == 0 ? "\n  " : "") << static_cast<int>(px[i]) << ",";
  out << "\n};\n";
  stbi_image_free(px);
  return out ? 0 : 1;
}
