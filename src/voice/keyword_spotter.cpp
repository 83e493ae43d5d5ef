/*
 * Wraps a pocketsphinx decoder set up to spot one key phrase. create checks that the model files
 * exist, builds the library's settings, loads the decoder, adds each word's pronunciation, selects
 * a keyphrase search named "wake" and opens an utterance; any refused step returns an error, and
 * Impl's destructor frees whatever was already made. feed then passes raw samples into that open
 * utterance and reports a hit when the decoder has a hypothesis. reset closes and reopens the
 * utterance, so every later hit comes from new audio.
 */
#include "voice/keyword_spotter.h"

#include <pocketsphinx.h>

#include <cstdio>
#include <system_error>

namespace zarn {

struct KeywordSpotter::Impl {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
    // The decoder is built from the config, so it is freed first; either may be null when create
    // stopped early.
    ~Impl() {
        if (decoder) ps_free(decoder);
        if (config) cmd_ln_free_r(config);
    }
};

KeywordSpotter::KeywordSpotter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeywordSpotter::~KeywordSpotter() = default;

bool KeywordSpotter::model_present(const SpotterOptions& options) {
    std::error_code ec;
    // Both files must be regular files; an error while checking counts as missing.
    return std::filesystem::is_regular_file(options.model_dir / "mdef", ec) &&
           std::filesystem::is_regular_file(options.model_dir / "means", ec);
}

Result<std::unique_ptr<KeywordSpotter>> KeywordSpotter::create(const SpotterOptions& options) {
    if (!model_present(options))
        return make_error("The offline speech model is not installed (" +
                          options.model_dir.string() + " is missing: install pocketsphinx-en-us)");
    auto impl = std::make_unique<Impl>();
    const std::string model = options.model_dir.string();
    // "%g": std::to_string would write 1e-20 as 0.000000.
    char threshold[32];
    std::snprintf(threshold, sizeof threshold, "%g", options.threshold);
    // An empty dictionary: only the phrase's own words are added below, which keeps the
    // spotter small and quick to start. The library's log goes nowhere (it is chatty).
    impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.c_str(), "-dict",
                               "/dev/null", "-kws_threshold", threshold, "-logfn",
                               "/dev/null", nullptr);
    if (!impl->config) return make_error("The offline speech model's settings were refused");
    impl->decoder = ps_init(impl->config);
    if (!impl->decoder) return make_error("The offline speech model could not be loaded from " + model);
    // Only the last word passes TRUE, so the decoder's search is rebuilt once, after every word is
    // in.
    for (size_t i = 0; i < options.pronunciations.size(); ++i) {
        const auto& [word, phones] = options.pronunciations[i];
        const bool last = i + 1 == options.pronunciations.size();
        if (ps_add_word(impl->decoder, word.c_str(), phones.c_str(), last ? TRUE : FALSE) < 0)
            return make_error("The offline speech model refused the pronunciation of \"" + word + "\"");
    }
    if (ps_set_keyphrase(impl->decoder, "wake", options.phrase.c_str()) < 0 ||
        ps_set_search(impl->decoder, "wake") < 0)
        return make_error("The offline speech model refused the phrase \"" + options.phrase + "\"");
    // feed relies on an utterance already being open.
    if (ps_start_utt(impl->decoder) < 0) return make_error("The offline speech model could not start");
    return std::unique_ptr<KeywordSpotter>(new KeywordSpotter(std::move(impl)));
}

bool KeywordSpotter::feed(std::span<const int16_t> samples) {
    if (samples.empty()) return false;
    ps_process_raw(impl_->decoder, samples.data(), samples.size(), FALSE, FALSE);
    // Any hypothesis means the phrase was heard; the reset keeps the same audio from being
    // reported twice.
    if (!ps_get_hyp(impl_->decoder, nullptr)) return false;
    reset();
    return true;
}

void KeywordSpotter::reset() {
    ps_end_utt(impl_->decoder);
    ps_start_utt(impl_->decoder);
}

}  // namespace zarn
