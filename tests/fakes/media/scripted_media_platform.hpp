#pragma once

// A media platform that writes no media: it records every call as one line of
// text, answers as scripted (a failure or a missing object at the n-th call
// whose line starts with a given text), keeps the samples written and creates
// the writer's file on disk as the real one does.
//
// Lines, one per call:
//   CoInitializeEx | CoUninitialize | MFStartup | MFShutdown
//   MFCreateAttributes <size> | MFCreateMediaType | MFCreateSinkWriterFromURL <path>
//   SetGUID <key> <value> | SetUINT32 <key> <value> | SetUINT64 <key> <first> <second>
//   AddStream <index> | SetInputMediaType <stream> | BeginWriting
//   MFCreateMemoryBuffer <length> | Lock | Unlock | SetCurrentLength <length>
//   MFCreateSample | AddBuffer | SetSampleTime <t> | SetSampleDuration <d>
//   WriteSample <stream> | Finalize | ReleaseSinkWriter
// A scripted call still appears in the log; AddStream shows the index it would
// have answered.

#include <mutex>
#include <string>
#include <vector>

#include "platform/media/media_platform.hpp"

namespace trelvanix::fakes::media {

struct WrittenSample {
  uint32_t stream = 0;
  int64_t time = 0;
  int64_t duration = 0;
  std::vector<uint8_t> bytes;
};

class ScriptedMediaPlatform : public platform::media::MediaPlatform {
 public:
  static platform::PlatformError default_error() {
    return {platform::hresult::kFail, "Unspecified error"};
  }

  // The nth call (1-based, counted from now) whose line starts with `prefix`
  // fails with `error`.
  void fail(std::string prefix, int nth = 1, platform::PlatformError error = default_error());
  // The nth such creation call (from now) succeeds without an object.
  void no_object(std::string prefix, int nth = 1);

  // A writer whose finalize fails still holds a playable file (a sink writer
  // that keeps its whole fragments after a write failure).
  void keep_after_failure(bool keep) { keep_after_failure_ = keep; }
  bool keeps_after_failure() const { return keep_after_failure_; }

  std::vector<std::string> log() const;
  std::vector<WrittenSample> samples() const;
  // Lines starting with `prefix`.
  int count(const std::string& prefix) const;

  // Apartments and start-ups not given back yet.
  int apartments() const;
  int startups() const;

  // The platform.
  platform::PlatformResult<void> co_initialize() override;
  void co_uninitialize() override;
  platform::PlatformResult<void> startup() override;
  platform::PlatformResult<void> shutdown() override;
  platform::PlatformResult<std::unique_ptr<platform::media::Attributes>> create_attributes(
      uint32_t initial_size) override;
  platform::PlatformResult<std::unique_ptr<platform::media::SinkWriter>>
  create_sink_writer_from_url(const std::filesystem::path& url,
                              const platform::media::Attributes* attributes) override;
  platform::PlatformResult<std::unique_ptr<platform::media::MediaType>> create_media_type()
      override;
  platform::PlatformResult<std::shared_ptr<platform::media::MediaBuffer>> create_memory_buffer(
      size_t max_length) override;
  platform::PlatformResult<std::unique_ptr<platform::media::Sample>> create_sample() override;

  // For the fake's own objects.
  enum class Answer { kOk, kFail, kNoObject };
  struct Outcome {
    Answer answer = Answer::kOk;
    platform::PlatformError error;
  };
  // Logs the line and says how the call answers.
  Outcome call(const std::string& line);
  platform::PlatformResult<void> plain(const std::string& line);
  void record(WrittenSample sample);

 private:
  struct Rule {
    std::string prefix;
    int nth;
    int seen = 0;
    Answer answer;
    platform::PlatformError error;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::string> log_;
  std::vector<WrittenSample> samples_;
  int apartments_ = 0;
  int startups_ = 0;
  bool keep_after_failure_ = false;
};

}  // namespace trelvanix::fakes::media
