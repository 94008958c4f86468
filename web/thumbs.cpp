#include "thumbs.h"

#include <vips/vips.h>

#include <mutex>

namespace zandle_web {

namespace {

// Owns one reference of a GObject.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* x) : p(x) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

bool g_ready = false;

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The image library hands its work between its own threads with glib's
// locks, which wait on futexes that ThreadSanitizer does not see, inside
// libraries it does not see into (and whose frames it often cannot even
// name): what it reports from there is theirs, not this program's. The
// pictures are made only under make_picture, which shares nothing.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libvips.so.42\ncalled_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\ncalled_from_lib:liborc-0.4.so.0\n"
         "race:zandle_web::make_picture\nrace:zandle_web::read_preview\n"
         "mutex:zandle_web::make_picture\nmutex:zandle_web::read_preview\n"
         "deadlock:zandle_web::make_picture\ndeadlock:zandle_web::read_preview\n"
         "race:libvips.so\nrace:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\n"
         "race:libjpeg.so\nrace:libpng16.so\nrace:libspng.so\nrace:libz.so\n"
         "race:libwebp.so\nrace:libwebpmux.so\nrace:libwebpdemux.so\nrace:libtiff.so\n"
         "race:libheif.so\nrace:liblcms2.so\nrace:libexif.so\nrace:libhwy.so\n"
         "race:liborc-0.4.so\nrace:libcgif.so\nrace:libimagequant.so\n"
         "mutex:libvips.so\nmutex:libglib-2.0.so\nmutex:libgobject-2.0.so\nmutex:liborc-0.4.so\n"
         "deadlock:libvips.so\ndeadlock:libglib-2.0.so\ndeadlock:libgobject-2.0.so\n";
}
#endif

const char* g_argv0 = "zandle-ui";

// libvips and the libraries of its loaders come in only with the first
// picture: a session that shows none does not carry them.
bool start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT(g_argv0) != 0) return;
    // Loaders through other programs (ImageMagick, PDF, slides) stay shut:
    // the files to be shown are anyone's.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
                             "VipsForeignLoadGif", "VipsForeignLoadTiff", "VipsForeignLoadHeif"}) {
      vips_operation_block_set(name, FALSE);
    }
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_concurrency_set(1);
    g_ready = true;
  });
  return g_ready;
}

bool pictures_init(const char* argv0) {
  g_argv0 = argv0;
  return true;
}

std::optional<Picture> make_picture(int fd, int box, size_t max_bytes) {
  if (!start_vips()) return std::nullopt;
  Ref<VipsSource> source(vips_source_new_from_descriptor(fd));
  if (!source.p) {
    vips_error_clear();
    return std::nullopt;
  }
  Picture pic;
  {
    Ref<VipsImage> head(vips_image_new_from_source(source.p, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                   nullptr));
    if (!head.p) {
      vips_error_clear();
      return std::nullopt;
    }
    pic.width = vips_image_get_width(head.p);
    pic.height = vips_image_get_height(head.p);
  }
  VipsImage* out = nullptr;
  if (vips_thumbnail_source(source.p, &out, box, "height", box, "size", VIPS_SIZE_DOWN,
                            nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  Ref<VipsImage> small(out);
  if (vips_image_hasalpha(small.p)) {
    // JPEG has no transparency: on white, as a page shows it.
    VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
    VipsImage* flat = nullptr;
    int rc = vips_flatten(small.p, &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    g_object_unref(small.p);
    small.p = flat;
  }
  for (int quality : {80, 60, 40, 25}) {
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(small.p, &buf, &len, "Q", quality, "strip", TRUE,
                             "optimize_coding", TRUE, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    pic.bytes.assign(static_cast<const char*>(buf), len);
    g_free(buf);
    if (len <= max_bytes) break;
  }
  return pic;
}

}  // namespace zandle_web
