// The OpenEXR writer: scanlines written band by band through the library,
// into the caller's open file, the library's thread pool compressing.
#include "tools/lib/files/exr_writer.h"

#include <Iex.h>
#include <IlmThreadPool.h>
#include <Imath/half.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tools/lib/bake/parallel.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

/// The library's output stream over an open stdio file. A failure of the
/// file is kept, so that it is told as the system's error, not as the
/// library words it around its own text.
class FileStream final : public Imf::OStream {
 public:
  FileStream(std::FILE* file, const std::string& name) : Imf::OStream(name.c_str()), file_(file) {}

  void write(const char c[], int n) override {
    if (std::fwrite(c, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) Fail();
  }
  uint64_t tellp() override { return static_cast<uint64_t>(ftello(file_)); }
  void seekp(uint64_t pos) override {
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0) Fail();
  }
  /// The first error of the file, or 0.
  int Error() const { return error_; }

 private:
  [[noreturn]] void Fail() {
    if (error_ == 0) error_ = errno ? errno : EIO;
    throw Iex::IoExc(std::strerror(error_));
  }

  std::FILE* file_;
  int error_ = 0;
};

/// The threads of the library's pool, which compress the line buffers of
/// every file the process writes. The library's own threads end the process
/// when a task throws (its tasks catch what they meet, but the handler
/// copies the message, which under want of memory throws again), and its
/// queue grows as tasks come, so that a task it cannot take is lost and
/// the file waits for it for ever. Here a task that throws is taken as one
/// that did not finish its line buffer (which the library then leaves
/// unwritten and says so by the lines it has written: Write checks them),
/// and queueing allocates nothing: a task that finds the queue full, or no
/// thread, runs on the thread that gave it. A thread that cannot be started
/// is done without. Installed once, for good, as the library's pool is.
class TaskThreads final : public IlmThread::ThreadPoolProvider {
 public:
  TaskThreads() : queue_(kQueued) {}
  ~TaskThreads() override { finish(); }

  int numThreads() const override {
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(threads_.size());
  }

  void setNumThreads(int count) override {
    const std::lock_guard<std::mutex> resizing(resize_);
    if (count < numThreads()) Stop();
    const std::lock_guard<std::mutex> hold(lock_);
    while (static_cast<int>(threads_.size()) < count) {
      try {
        threads_.emplace_back([this] { Serve(); });
      } catch (...) {
        break;  // the tasks go to those that started, or run where they are given
      }
    }
  }

  void addTask(IlmThread::Task* task) override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (!threads_.empty() && count_ < queue_.size()) {
        queue_[(first_ + count_++) % queue_.size()] = task;
        wake_.notify_one();
        return;
      }
    }
    Run(task);
  }

  void finish() override {
    const std::lock_guard<std::mutex> resizing(resize_);
    Stop();
  }

 private:
  static constexpr size_t kQueued = 1024;

  /// Runs `task` and tells its group it is done, whatever it throws.
  static void Run(IlmThread::Task* task) noexcept {
    IlmThread::TaskGroup* group = task->group();
    try {
      task->execute();
    } catch (...) {
    }
    delete task;
    if (group) group->finishOneTask();
  }

  void Serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return count_ > 0 || ending_; });
      if (count_ == 0) return;  // ending, and nothing left
      IlmThread::Task* task = queue_[first_];
      first_ = (first_ + 1) % queue_.size();
      --count_;
      hold.unlock();
      Run(task);
      hold.lock();
    }
  }

  /// Joins every thread once the queue is empty; under resize_.
  void Stop() {
    std::vector<std::thread> leaving;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
      leaving.swap(threads_);  // new tasks run where they are given from here on
    }
    wake_.notify_all();
    for (std::thread& t : leaving) t.join();
    const std::lock_guard<std::mutex> hold(lock_);
    ending_ = false;
  }

  mutable std::mutex lock_;  // the queue and the threads
  std::mutex resize_;        // one change of the threads at a time
  std::condition_variable wake_;
  std::vector<IlmThread::Task*> queue_;  // a ring of count_ tasks from first_
  size_t first_ = 0, count_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

/// Puts TaskThreads in the library's pool, once; throws (std::bad_alloc)
/// if it cannot, to be tried again by the next file.
void UseTaskThreads() {
  static const bool installed = [] {
    IlmThread::ThreadPool::globalThreadPool().setThreadProvider(new TaskThreads());
    return true;
  }();
  (void)installed;
}

class ExrWriter final : public ImageWriter {
 public:
  ExrWriter(std::FILE* file, std::string name) : name_(std::move(name)), stream_(file, name_) {}

  Status Start(const ImageLayout& layout, int threads) {
    static const char* const kNames[][4] = {{}, {"Y"}, {}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    channels_ = layout.channels;
    half_ = layout.exr == ExrDepth::kHalf;
    for (int c = 0; c < channels_; ++c) names_[c] = kNames[channels_][c];
    try {
      Imf::Header header(layout.width, layout.height);
      header.compression() = Imf::ZIP_COMPRESSION;
      const Imf::PixelType type = layout.exr == ExrDepth::kHalf ? Imf::HALF : Imf::FLOAT;
      for (int c = 0; c < channels_; ++c) header.channels().insert(names_[c], Imf::Channel(type));
      for (const ImageText& text : layout.text)
        header.insert(text.key, Imf::StringAttribute(text.value));
      // The library's pool is its own, shared by every file; it is only
      // ever widened here, to the threads this bake runs on. One thread is
      // the caller's alone: no pool.
      const int workers = ThreadCount(threads) > 1 ? ThreadCount(threads) : 0;
      UseTaskThreads();
      if (Imf::globalThreadCount() < workers) Imf::setGlobalThreadCount(workers);
      file_ = std::make_unique<Imf::OutputFile>(stream_, header, workers);
    } catch (const std::exception& e) {
      return Failed(e, false);
    }
    return {};
  }

  Status Write(const Image& band) override {
    try {
      // The library converts no pixel type on writing: half files are
      // written from a half copy of the band.
      const char* base = reinterpret_cast<const char*>(band.pixels.data());
      size_t size = sizeof(float);
      if (half_) {
        halves_.assign(band.pixels.begin(), band.pixels.end());
        for (size_t i = 0; i < band.pixels.size(); i += static_cast<size_t>(channels_)) {
          bool outside = false;
          for (size_t c = 0; c < static_cast<size_t>(channels_); ++c)
            outside = outside || std::fabs(band.pixels[i + c]) > HALF_MAX;
          clipped_ += outside;
        }
        base = reinterpret_cast<const char*>(halves_.data());
        size = sizeof(half);
      }
      Imf::FrameBuffer frame;
      const size_t xStride = size * static_cast<size_t>(channels_);
      const size_t yStride = xStride * static_cast<size_t>(band.width);
      for (int c = 0; c < channels_; ++c)
        frame.insert(
            names_[c],
            Imf::Slice::Make(half_ ? Imf::HALF : Imf::FLOAT, base + size * static_cast<size_t>(c),
                             Imath::V2i(0, band.top), band.width, band.rows, xStride, yStride));
      file_->setFrameBuffer(frame);
      file_->writePixels(band.rows);
    } catch (const std::exception& e) {
      return Failed(e, true);
    }
    // A line buffer whose task failed is left unwritten, and writePixels
    // returns without a word at the first such, short of the band's end; the
    // next band would then be taken for the lines left.
    if (file_->currentScanLine() != band.top + band.rows) {
      file_.reset();
      throw std::bad_alloc();
    }
    return {};
  }

  uint64_t ClippedPixels() const override { return clipped_; }

  Status Finish() override {
    // The library writes the table of line offsets as the file closes.
    // (Its destructor keeps to itself what fails: the stream tells it.)
    try {
      file_.reset();
    } catch (const std::exception& e) {
      return Failed(e, false);
    }
    if (stream_.Error() != 0) return CannotWrite(std::strerror(stream_.Error()));
    return {};
  }

 private:
  Status CannotWrite(const std::string& why) const {
    return Status::Fail("cannot write '" + name_ + "': " + why);
  }

  /// The library's failure `e` in the tool's words: the file's own error,
  /// or out of memory, thrown as std::bad_alloc for the caller to word as
  /// it words every other (once the frame buffer is right and the file
  /// takes what it is given, what fails while pixels are written is the
  /// compression, which zlib refuses only for want of memory).
  Status Failed(const std::exception& e, bool writingPixels) {
    file_.reset();
    if (stream_.Error() != 0) return CannotWrite(std::strerror(stream_.Error()));
    if (writingPixels || dynamic_cast<const std::bad_alloc*>(&e)) throw std::bad_alloc();
    return CannotWrite(e.what());
  }

  std::string name_;
  FileStream stream_;
  int channels_ = 0;
  bool half_ = false;
  uint64_t clipped_ = 0;
  std::vector<half> halves_;
  const char* names_[4] = {};
  std::unique_ptr<Imf::OutputFile> file_;
};

}  // namespace

Expected<std::unique_ptr<ImageWriter>> OpenExrWriter(std::FILE* file, const std::string& name,
                                                     const ImageLayout& layout, int threads) {
  auto exr = std::make_unique<ExrWriter>(file, name);
  if (Status status = exr->Start(layout, threads); !status) return status;
  return std::unique_ptr<ImageWriter>(std::move(exr));
}

}  // namespace grazel
