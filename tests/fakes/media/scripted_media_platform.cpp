/*
 * Imitates the media platform without encoding anything: nearly every operation becomes a line of
 * text passed to call(), which logs it and decides from the scripted rules whether it succeeds.
 * The fake objects hold a reference to the platform and report through it, so the log gives one
 * order across all of them and the platform must outlive them. Data goes from buffers into
 * samples, and write_sample() copies it into the platform's record. The log, rules, record and
 * counters share one mutex.
 */
#include "fakes/media/scripted_media_platform.hpp"

#include <fstream>

#include "platform/media/memory_objects.hpp"

namespace trelvanix::fakes::media {

namespace {

using platform::PlatformError;
using platform::PlatformResult;
using namespace platform::media;

std::unexpected<PlatformError> failure(const ScriptedMediaPlatform::Outcome& o) {
  return std::unexpected(o.error);
}

// Serves both as a media type and as a plain attribute store. Setters log and can be scripted to
// fail, in which case the value is not stored; getters read the stored values without logging, so
// they cannot be scripted.
class FakeAttributes : public MediaType {
 public:
  explicit FakeAttributes(ScriptedMediaPlatform& platform) : platform_(platform) {}
  PlatformResult<void> set_guid(AttributeKey key, Guid value) override {
    auto o = platform_.call("SetGUID " + std::string(attribute_name(key)) + " " +
                            std::string(guid_name(value)));
    if (o.answer != ScriptedMediaPlatform::Answer::kOk) return failure(o);
    return values_.set_guid(key, value);
  }
  PlatformResult<void> set_uint32(AttributeKey key, uint32_t value) override {
    auto o = platform_.call("SetUINT32 " + std::string(attribute_name(key)) + " " +
                            std::to_string(value));
    if (o.answer != ScriptedMediaPlatform::Answer::kOk) return failure(o);
    return values_.set_uint32(key, value);
  }
  PlatformResult<void> set_uint64(AttributeKey key, uint64_t value) override {
    // The packed value is logged as its two parts, so a rule or a test can match them as separate
    // decimal numbers.
    auto o = platform_.call("SetUINT64 " + std::string(attribute_name(key)) + " " +
                            std::to_string(pair_first(value)) + " " +
                            std::to_string(pair_second(value)));
    if (o.answer != ScriptedMediaPlatform::Answer::kOk) return failure(o);
    return values_.set_uint64(key, value);
  }
  PlatformResult<Guid> get_guid(AttributeKey key) const override { return values_.get_guid(key); }
  PlatformResult<uint32_t> get_uint32(AttributeKey key) const override {
    return values_.get_uint32(key);
  }
  PlatformResult<uint64_t> get_uint64(AttributeKey key) const override {
    return values_.get_uint64(key);
  }

 private:
  ScriptedMediaPlatform& platform_;
  StoredAttributes values_;
};

class FakeBuffer : public MediaBuffer {
 public:
  FakeBuffer(ScriptedMediaPlatform& platform, size_t max_length)
      : platform_(platform), memory_(max_length) {}
  PlatformResult<std::span<std::byte>> lock() override {
    // A scripted failure returns before the memory is locked, so the caller has nothing to unlock.
    if (auto done = platform_.plain("Lock"); !done) return std::unexpected(done.error());
    return memory_.lock();
  }
  PlatformResult<void> unlock() override {
    if (auto done = platform_.plain("Unlock"); !done) return done;
    return memory_.unlock();
  }
  PlatformResult<void> set_current_length(size_t length) override {
    if (auto done = platform_.plain("SetCurrentLength " + std::to_string(length)); !done) {
      return done;
    }
    return memory_.set_current_length(length);
  }
  size_t current_length() const override { return memory_.current_length(); }
  size_t max_length() const override { return memory_.max_length(); }

  // Reads without logging, for the writer's record.
  std::vector<uint8_t> contents() {
    // Locks the memory directly, not through lock(), so that recording adds no log line and
    // advances no rule. If the memory cannot be locked, the result is empty.
    auto block = memory_.lock();
    std::vector<uint8_t> out;
    if (block) {
      // Only the bytes up to the current length count: a buffer made for 16 bytes with its length
      // set to 4 gives 4.
      auto valid = block->first(memory_.current_length());
      const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
      out.assign(bytes, bytes + valid.size());
      (void)memory_.unlock();
    }
    return out;
  }

 private:
  ScriptedMediaPlatform& platform_;
  MemoryBuffer memory_;
};

class FakeSample : public Sample {
 public:
  explicit FakeSample(ScriptedMediaPlatform& platform) : platform_(platform) {}
  PlatformResult<void> add_buffer(std::shared_ptr<MediaBuffer> buffer) override {
    if (auto done = platform_.plain("AddBuffer"); !done) return done;
    return sample_.add_buffer(std::move(buffer));
  }
  PlatformResult<void> set_sample_time(int64_t time) override {
    if (auto done = platform_.plain("SetSampleTime " + std::to_string(time)); !done) return done;
    return sample_.set_sample_time(time);
  }
  PlatformResult<void> set_sample_duration(int64_t duration) override {
    if (auto done = platform_.plain("SetSampleDuration " + std::to_string(duration)); !done) {
      return done;
    }
    return sample_.set_sample_duration(duration);
  }
  PlatformResult<int64_t> sample_time() const override { return sample_.sample_time(); }
  PlatformResult<int64_t> sample_duration() const override { return sample_.sample_duration(); }
  std::span<const std::shared_ptr<MediaBuffer>> buffers() const override {
    return sample_.buffers();
  }

 private:
  ScriptedMediaPlatform& platform_;
  MemorySample sample_;
};

class FakeSinkWriter : public SinkWriter {
 public:
  FakeSinkWriter(ScriptedMediaPlatform& platform, std::filesystem::path path)
      : platform_(platform), path_(std::move(path)) {}
  // Logs the release, so a test can check when the writer was let go relative to Finalize or
  // MFShutdown. The outcome is dropped, so a rule cannot make it fail.
  ~FakeSinkWriter() override { platform_.call("ReleaseSinkWriter"); }

  PlatformResult<uint32_t> add_stream(const MediaType&) override {
    auto done = platform_.plain("AddStream " + std::to_string(streams_));
    if (!done) return std::unexpected(done.error());
    // The index grows only on success: if the first AddStream fails, the next attempt is again
    // logged as "AddStream 0".
    return streams_++;
  }
  PlatformResult<void> set_input_media_type(uint32_t stream, const MediaType&) override {
    return platform_.plain("SetInputMediaType " + std::to_string(stream));
  }
  PlatformResult<void> begin_writing() override { return platform_.plain("BeginWriting"); }
  PlatformResult<void> write_sample(uint32_t stream, const Sample& sample) override {
    // A scripted failure leaves no entry in the record, though the attempt stays in the log.
    if (auto done = platform_.plain("WriteSample " + std::to_string(stream)); !done) return done;
    WrittenSample written;
    written.stream = stream;
    // -1 marks a time or duration that the sample could not give, which keeps it apart from a real
    // 0.
    written.time = sample.sample_time().value_or(-1);
    written.duration = sample.sample_duration().value_or(-1);
    for (const auto& buffer : sample.buffers()) {
      // The cast is unchecked, so each buffer must be one made by create_memory_buffer(). The
      // contents are joined in order: buffers of 4 and 2 bytes are recorded as 6 bytes.
      auto bytes = static_cast<FakeBuffer&>(*buffer).contents();
      written.bytes.insert(written.bytes.end(), bytes.begin(), bytes.end());
    }
    platform_.record(std::move(written));
    return {};
  }
  PlatformResult<void> finalize() override {
    if (auto done = platform_.plain("Finalize"); !done) return done;
    // Appends to the file begun by create_sink_writer_from_url(), so a finished file holds both
    // lines and an unfinished one only the first.
    std::ofstream(path_, std::ios::app) << "finalized\n";
    return {};
  }
  bool kept_after_failure() const override { return platform_.keeps_after_failure(); }

 private:
  ScriptedMediaPlatform& platform_;
  std::filesystem::path path_;
  uint32_t streams_ = 0;
};

}  // namespace

// `nth` counts from 1 and covers only matching calls made after the rule was added. A rule fires
// once; for a second failure, add another rule.
void ScriptedMediaPlatform::fail(std::string prefix, int nth, PlatformError error) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), nth, 0, Answer::kFail, std::move(error)});
}

void ScriptedMediaPlatform::no_object(std::string prefix, int nth) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(prefix), nth, 0, Answer::kNoObject, {}});
}

std::vector<std::string> ScriptedMediaPlatform::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<WrittenSample> ScriptedMediaPlatform::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

int ScriptedMediaPlatform::count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Matches by prefix as the rules do, so "WriteSample" counts every stream, and "WriteSample 1"
  // would also count stream 10.
  for (const auto& line : log_) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

int ScriptedMediaPlatform::apartments() const {
  std::lock_guard lock(mutex_);
  return apartments_;
}

int ScriptedMediaPlatform::startups() const {
  std::lock_guard lock(mutex_);
  return startups_;
}

// Logs the line first, so calls that fail appear too. With the prefix "WriteSample 0" and `nth` 2,
// the lines "WriteSample 0", "WriteSample 1", "WriteSample 0" fail on the third: the second does
// not match and is not counted.
ScriptedMediaPlatform::Outcome ScriptedMediaPlatform::call(const std::string& line) {
  std::lock_guard lock(mutex_);
  log_.push_back(line);
  Outcome outcome;
  for (auto& rule : rules_) {
    if (!line.starts_with(rule.prefix)) continue;
    // Every matching rule is counted, even when another has already fired on this line. If several
    // fire at once, the one added last decides.
    if (++rule.seen == rule.nth) outcome = {rule.answer, rule.error};
  }
  return outcome;
}

// For calls that return no object: only kFail is an error here, and a kNoObject rule lets the call
// succeed.
PlatformResult<void> ScriptedMediaPlatform::plain(const std::string& line) {
  auto o = call(line);
  if (o.answer == Answer::kFail) return std::unexpected(o.error);
  return {};
}

void ScriptedMediaPlatform::record(WrittenSample sample) {
  std::lock_guard lock(mutex_);
  samples_.push_back(std::move(sample));
}

PlatformResult<void> ScriptedMediaPlatform::co_initialize() {
  // Runs before the lock is taken, because call() locks the same mutex. A failure leaves the count
  // as it was, so the count shows only initializations still to be undone.
  if (auto done = plain("CoInitializeEx"); !done) return done;
  std::lock_guard lock(mutex_);
  ++apartments_;
  return {};
}

void ScriptedMediaPlatform::co_uninitialize() {
  call("CoUninitialize");
  std::lock_guard lock(mutex_);
  --apartments_;
}

PlatformResult<void> ScriptedMediaPlatform::startup() {
  if (auto done = plain("MFStartup"); !done) return done;
  std::lock_guard lock(mutex_);
  ++startups_;
  return {};
}

PlatformResult<void> ScriptedMediaPlatform::shutdown() {
  // The count drops even when the shutdown is scripted to fail; the error is still returned.
  auto done = plain("MFShutdown");
  std::lock_guard lock(mutex_);
  --startups_;
  return done;
}

// Turns an outcome into a creation result. kNoObject gives a success that holds a null pointer, so
// callers can be tested for checking the pointer as well as the error. `made` is built before the
// outcome is examined and is discarded if unused, which suits types whose construction and
// destruction log nothing.
template <class Made>
PlatformResult<Made> created(const ScriptedMediaPlatform::Outcome& o, Made made) {
  if (o.answer == ScriptedMediaPlatform::Answer::kFail) return std::unexpected(o.error);
  if (o.answer == ScriptedMediaPlatform::Answer::kNoObject) return Made{};
  return made;
}

PlatformResult<std::unique_ptr<Attributes>> ScriptedMediaPlatform::create_attributes(
    uint32_t initial_size) {
  auto o = call("MFCreateAttributes " + std::to_string(initial_size));
  return created<std::unique_ptr<Attributes>>(o, std::make_unique<FakeAttributes>(*this));
}

PlatformResult<std::unique_ptr<SinkWriter>> ScriptedMediaPlatform::create_sink_writer_from_url(
    const std::filesystem::path& url, const Attributes*) {
  auto o = call("MFCreateSinkWriterFromURL " + url.string());
  // The writer is not built on this path, because its destructor would log a release for a writer
  // the caller never had. The file is left untouched as well.
  if (o.answer != Answer::kOk) return created<std::unique_ptr<SinkWriter>>(o, nullptr);
  // Truncates what was at the path, so old contents are lost as soon as creation succeeds, before
  // any sample is written.
  std::ofstream(url, std::ios::trunc) << "fake mp4\n";
  return std::make_unique<FakeSinkWriter>(*this, url);
}

PlatformResult<std::unique_ptr<MediaType>> ScriptedMediaPlatform::create_media_type() {
  auto o = call("MFCreateMediaType");
  return created<std::unique_ptr<MediaType>>(o, std::make_unique<FakeAttributes>(*this));
}

PlatformResult<std::shared_ptr<MediaBuffer>> ScriptedMediaPlatform::create_memory_buffer(
    size_t max_length) {
  auto o = call("MFCreateMemoryBuffer " + std::to_string(max_length));
  return created<std::shared_ptr<MediaBuffer>>(o, std::make_shared<FakeBuffer>(*this, max_length));
}

PlatformResult<std::unique_ptr<Sample>> ScriptedMediaPlatform::create_sample() {
  auto o = call("MFCreateSample");
  return created<std::unique_ptr<Sample>>(o, std::make_unique<FakeSample>(*this));
}

}  // namespace trelvanix::fakes::media
