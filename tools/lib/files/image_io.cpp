// Image files by extension, the writer of each format, and their text read
// back.
#include "tools/lib/files/image_io.h"

#ifdef TOOL_WITH_EXR
#include <Iex.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>

#include "tools/lib/files/exr_writer.h"
#endif
#ifdef TOOL_WITH_PNG
#include <png.h>

#include "tools/lib/files/png_writer.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "tools/lib/files/text_io.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

Status CannotWrite(const std::string& name, const std::string& why) {
  return Status::Fail("cannot write " + Quoted(name, kPathQuote) + ": " + why);
}

#ifdef TOOL_WITH_PNG
// libpng's messages are not the tool's: a refused file is told once, by the
// caller.
extern "C" void QuietPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Returning is enough here: libpng carries on after a warning, whereas its error handler must not
// return, which is why QuietPngError jumps.
extern "C" void QuietPngWarning(png_structp, png_const_charp) {}

/// libpng's read of the chunks up to the image data; false when it failed.
bool ReadPngInfo(std::FILE* f, png_structp png, png_infop info) {
  // A libpng error inside the two read calls lands back here with a nonzero value. The jump has a
  // function to itself because it runs no destructors: no C++ object lives in this frame, and
  // ReadPngText's strings stay out of its way.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  return true;
}

// The answer starts as the failure for a file that is no PNG, becomes the one for a missing key
// once the header has been read, and at last the text. All outcomes thus leave through the same
// cleanup. Reading stops at the image data, so text stored after it is not found.
Expected<std::string> ReadPngText(const std::string& path, const std::string& key) {
  const Expected<std::FILE*> opened = OpenToRead(path);
  if (!opened) return opened.status();
  std::FILE* f = *opened;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietPngError, QuietPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  Expected<std::string> value = Status::Fail(Quoted(path, kPathQuote) + " is not a PNG image");
  if (png && info && ReadPngInfo(f, png, info)) {
    value = Status::Fail(Quoted(path, kPathQuote) + " holds no " + key);
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
      // The whole key must match, case included; the first chunk that has it wins.
      if (key != text[i].key) continue;
      // iTXt (compression 1 or 2) gives its length apart.
      value = std::string(text[i].text,
                          text[i].compression > 0 ? text[i].itxt_length : text[i].text_length);
      break;
    }
  }
  // The text array belongs to info, so the value has been copied out before this. Null pointers,
  // from a failed creation above, are accepted.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return value;
}
#endif

#ifdef TOOL_WITH_EXR
/// The library's input stream over a file opened as OpenToRead opens it
/// (the library's own would open a FIFO and wait), closed with it.
class FileInStream final : public Imf::IStream {
 public:
  // Takes over the file: ReadExrText never closes it itself, and the destructor does so on a
  // return and on a throw alike.
  FileInStream(std::FILE* file, const std::string& name)
      : Imf::IStream(name.c_str()), file_(file) {}
  ~FileInStream() override { std::fclose(file_); }
  FileInStream(const FileInStream&) = delete;
  FileInStream& operator=(const FileInStream&) = delete;

  /// Reads n bytes, or throws; false once the file has no more.
  bool read(char c[], int n) override {
    if (std::fread(c, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n))
      throw Iex::InputExc(std::ferror(file_) ? std::strerror(errno) : "it ends early");
    // Looks one byte ahead and puts it back, so the position stays where the read ended. With 10
    // bytes in the file, a read of 8 answers true and one of all 10 answers false, though its
    // bytes were delivered.
    const int next = std::getc(file_);
    if (next == EOF) return false;
    std::ungetc(next, file_);
    return true;
  }
  uint64_t tellg() override { return static_cast<uint64_t>(ftello(file_)); }
  void seekg(uint64_t pos) override {
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0)
      throw Iex::InputExc(std::strerror(errno));
  }
  void clear() override { std::clearerr(file_); }

 private:
  std::FILE* file_;
};

Expected<std::string> ReadExrText(const std::string& path, const std::string& key) {
  const Expected<std::FILE*> opened = OpenToRead(path);
  if (!opened) return opened.status();
  // Declared ahead of the input file, which reads through it, and so destroyed after it.
  FileInStream stream(*opened, path);
  try {
    Imf::InputFile in(stream);
    // Null both when the key is absent and when its attribute is not a string; the two are told
    // alike.
    const auto* text = in.header().findTypedAttribute<Imf::StringAttribute>(key);
    if (!text) return Status::Fail(Quoted(path, kPathQuote) + " holds no " + key);
    return text->value();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is a std::exception too: without this clause ahead of the next, want of
    // memory would be told as a bad file.
    throw;
  } catch (const std::exception&) {
    // (As the PNG reader says it, rather than in the library's words.)
    return Status::Fail(Quoted(path, kPathQuote) + " is not an OpenEXR image");
  }
}
#endif

}  // namespace

// A format left out of the build keeps its row, so that its extension is refused for lack of
// support and not as an unknown one.
Expected<ImageFormat> ImageFormatOf(const std::string& path) {
  struct Known {
    const char* extension;
    ImageFormat format;
    bool built;
    const char* name;
  };
  static constexpr Known kFormats[] = {
#ifdef TOOL_WITH_PNG
      {".png", ImageFormat::kPng, true, "PNG"},
#else
      {".png", ImageFormat::kPng, false, "PNG"},
#endif
#ifdef TOOL_WITH_EXR
      {".exr", ImageFormat::kExr, true, "EXR"},
#else
      {".exr", ImageFormat::kExr, false, "EXR"},
#endif
  };
  for (const Known& k : kFormats) {
    if (!HasExtension(path, k.extension)) continue;
    if (!k.built) return CannotWrite(path, std::string("this build has no ") + k.name + " support");
    return k.format;
  }
  return Status::Fail("cannot tell the image format of " + Quoted(path, kPathQuote) +
                      ": name a .png or .exr file");
}

// The output picks the row, and nonzero bits replace only its depth: kBump with bits 8 keeps its
// -32 and 32, and with bits 0 the row is returned as it stands.
PngEncoding EncodingOf(BakeOutput output, int bits) {
  struct Row {
    BakeOutput output;
    PngEncoding encoding;
  };
  static constexpr Row kEncodings[] = {
      {BakeOutput::kColor, kSrgb8},       {BakeOutput::kMono, kSrgb8},
      {BakeOutput::kCoverage, kLinear16}, {BakeOutput::kHeight, kLinear16},
      {BakeOutput::kMask, kLinear16},     {BakeOutput::kBump, {16, false, -32.0f, 32.0f}},
      {BakeOutput::kNormal, kLinear16},
  };
  // The search counts on finding a row, so a new BakeOutput value needs one in the table.
  PngEncoding e = std::find_if(std::begin(kEncodings), std::end(kEncodings), [&](const Row& r) {
                    return r.output == output;
                  })->encoding;
  if (bits) e.bits = bits;
  return e;
}

// (A build without a format leaves the arguments that would go to it.)
Expected<std::unique_ptr<ImageWriter>> OpenImageWriter([[maybe_unused]] std::FILE* file,
                                                       const std::string& name, ImageFormat format,
                                                       [[maybe_unused]] const ImageLayout& layout,
                                                       [[maybe_unused]] int threads,
                                                       [[maybe_unused]] ThreadPool* pool) {
  // Only the PNG writer is given the caller's pool; the EXR writer gets the thread count alone. A
  // format not built in breaks out to the refusal below.
  switch (format) {
    case ImageFormat::kPng:
#ifdef TOOL_WITH_PNG
      return OpenPngWriter(file, name, layout, threads, pool);
#else
      break;
#endif
    case ImageFormat::kExr:
#ifdef TOOL_WITH_EXR
      return OpenExrWriter(file, name, layout, threads);
#else
      break;
#endif
  }
  return CannotWrite(name, "this build has no support for its format");
}

// The output is opened first because the writer needs its stream. The members are set only once a
// writer exists. The output is held by pointer, so it must outlive this object's use up to Close.
Status ImageFile::Open(OutputFile& out, ImageFormat format, const ImageLayout& layout, int threads,
                       ThreadPool* pool) {
  if (Status s = out.Open(); !s) return s;
  Expected<std::unique_ptr<ImageWriter>> writer =
      OpenImageWriter(out.Stream(), out.Path(), format, layout, threads, pool);
  if (!writer) return writer.status();
  out_ = &out;
  writer_ = std::move(*writer);
  return {};
}

// Needs an Open that succeeded. The writer finishes and is destroyed before the output closes,
// since it writes through that stream. When Finish fails, its status is returned and the output is
// not closed here.
Status ImageFile::Close() {
  Status status = writer_->Finish();
  writer_.reset();
  if (!status) return status;
  return out_->Close();
}

Status WriteImageFile(OutputFile& out, ImageFormat format, const ImageLayout& layout, int threads,
                      const Image& image) {
  ImageFile file;
  if (Status s = file.Open(out, format, layout, threads); !s) return s;
  if (Status s = file.Write(image); !s) return s;
  return file.Close();
}

// Leaves bytes untouched unless the whole encoding succeeded.
Status EncodeImage(ImageFormat format, const Image& image, const PngEncoding& encoding,
                   std::string& bytes) {
  ImageLayout layout;
  layout.width = image.width, layout.height = image.height, layout.channels = image.channels;
  layout.png = encoding;
#if defined(TOOL_WITH_PNG) || defined(TOOL_WITH_EXR)
  // A stream onto memory, which the writers take as they take a file.
  char* data = nullptr;
  size_t size = 0;
  std::FILE* memory = open_memstream(&data, &size);
  if (!memory) return CannotWrite("the image", std::strerror(errno));
  // Closed and freed on every way out, out of memory (thrown) too.
  struct Held {
    // References, not copies: the destructor must see the buffer's address as the stream last set
    // it, and the null that marks the stream as already closed.
    std::FILE*& memory;
    char*& data;
    ~Held() {
      if (memory) std::fclose(memory);
      std::free(data);
    }
  } held{memory, data};
  Status status;
  {
    // The inner scope ends the writer before the stream it writes to is closed.
    Expected<std::unique_ptr<ImageWriter>> writer =
        OpenImageWriter(memory, "the image", format, layout, 0);
    status = writer ? (*writer)->Write(image) : writer.status();
    // Reached with a good status only if there is a writer and its Write succeeded, so the
    // dereference holds.
    if (status) status = (*writer)->Finish();
  }
  // Closing flushes the stream and brings data and size up to date, so it must come before the
  // copy. The exchange leaves null behind, which keeps Held from closing it a second time.
  std::fclose(std::exchange(memory, nullptr));
  if (status) bytes.assign(data, size);
  return status;
#else
  (void)format, (void)image, (void)bytes;
  return CannotWrite("the image", "this build has no PNG or EXR support");
#endif
}

Expected<std::string> ReadImageText(const std::string& path,
                                    [[maybe_unused]] const std::string& key) {
  // The extension decides, not the content: a PNG image named .exr goes to the EXR reader and is
  // refused there.
  const Expected<ImageFormat> format = ImageFormatOf(path);
  if (!format) return format.status();
#ifdef TOOL_WITH_PNG
  if (*format == ImageFormat::kPng) return ReadPngText(path, key);
#endif
#ifdef TOOL_WITH_EXR
  if (*format == ImageFormat::kExr) return ReadExrText(path, key);
#endif
  return Status::Fail("cannot read " + Quoted(path, kPathQuote) +
                      ": this build has no support for its format");
}

}  // namespace grazel
