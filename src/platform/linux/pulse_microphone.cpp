// The microphone through PulseAudio's simple API, which PipeWire desktops also serve.
#include <pulse/error.h>
#include <pulse/simple.h>

#include "platform/microphone.h"

namespace zarn {

namespace {

class PulseMicrophone final : public SampleSource {
  public:
    explicit PulseMicrophone(pa_simple* stream) : stream_(stream) {}
    ~PulseMicrophone() override { pa_simple_free(stream_); }

    Result<size_t> read(std::span<int16_t> into) override {
        int error = 0;
        if (pa_simple_read(stream_, into.data(), into.size_bytes(), &error) < 0)
            return make_error(std::string("The microphone stopped: ") + pa_strerror(error));
        return into.size();
    }

  private:
    pa_simple* stream_;
};

}  // namespace

Result<std::unique_ptr<SampleSource>> open_default_microphone(const std::string& client_name) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(kMicrophoneRate), 1};
    // Small fragments: the listener reads a tenth of a second at a time and should not wait on
    // the server's default of two seconds.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = kMicrophoneRate / 10 * sizeof(int16_t);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, client_name.c_str(), PA_STREAM_RECORD, nullptr,
                                      "Wake phrase", &spec, nullptr, &attributes, &error);
    if (!stream) {
        if (error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_INVALIDSERVER)
            return make_error(
                "No sound server is running, so the microphone cannot be opened (start "
                "PulseAudio or PipeWire)");
        if (error == PA_ERR_NOENTITY)
            return make_error("No microphone was found: connect one and try again");
        if (error == PA_ERR_ACCESS)
            return make_error("The sound server refused access to the microphone");
        return make_error(std::string("The microphone could not be opened: ") + pa_strerror(error));
    }
    return std::unique_ptr<SampleSource>(std::make_unique<PulseMicrophone>(stream));
}

}  // namespace zarn
