#pragma once
// Offline spotting of one key phrase in 16 kHz speech, with the CMU Sphinx acoustic model that
// the distribution ships. Nothing leaves the machine.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct SpotterOptions {
    std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us/en-us";
    // The phrase, and a pronunciation (ARPAbet phones) for each of its words: the acoustic
    // model knows sounds, not words, so a made-up name such as "zarn" needs one.
    std::string phrase = "hey zarn";
    std::vector<std::pair<std::string, std::string>> pronunciations = {{"hey", "HH EY"},
                                                                       {"zarn", "Z AA R N"}};
    // How sure the spotter must be. Chosen on synthetic recordings of four voices saying the
    // phrase alone and before commands (16) and near misses and other talk (36), heard one
    // after another as a live microphone would: 1e-20 heard 15 of 16 with one false alarm
    // ("hey sarah"); 1e-22 heard all 16 but let "hey sarah" through twice. A false alarm sends
    // what follows to the transcription service, so the stricter value wins.
    double threshold = 1e-20;
};

class KeywordSpotter {
  public:
    // Fails when the model is missing (its package is not installed) or does not load.
    static Result<std::unique_ptr<KeywordSpotter>> create(const SpotterOptions& options = {});
    // Whether the model files are where `options` says.
    static bool model_present(const SpotterOptions& options = {});
    ~KeywordSpotter();
    KeywordSpotter(const KeywordSpotter&) = delete;
    KeywordSpotter& operator=(const KeywordSpotter&) = delete;

    // Listens to the next samples; answers true when the phrase has just been heard (the
    // spotter then starts afresh).
    bool feed(std::span<const int16_t> samples);
    // Forgets what it has heard so far.
    void reset();

  private:
    struct Impl;
    explicit KeywordSpotter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn
