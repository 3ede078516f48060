// yolo-detect's pipeline: a reader thread decodes and prepares the next pictures while the
// calling thread runs the network, and a writer thread prints, annotates and saves the finished
// ones. Queues between them are bounded, so memory does not grow with the number of sources,
// and each stage keeps the order it was given: output stays in source order.
#ifndef DETECTOR_APP_YOLO_DETECT_PIPELINE_H_
#define DETECTOR_APP_YOLO_DETECT_PIPELINE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "detector.h"
#include "model_library.h"
#include "results.h"
#include "sources.h"

namespace yolo_detect {

// Takes the pipeline's results in place of its printed output: called on the writer's thread,
// in source order. (The Python package hands them to its iterator.)
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual void picture(const PictureResult& result) = 0;
  // A source that failed; nothing is printed for it.
  virtual void error(const std::string& source, const std::string& message) = 0;
};

struct Settings {
  bool jsonl = false;        // --format jsonl (else text)
  std::string save_dir;      // --save: annotated copies go here ("" for none)
  uint64_t max_pixels = 0;   // pictures and frames above this many pixels are refused
  float objectness = 0.2f;   // --obj-conf
  float class_score = 0.6f;  // --conf
  float iou = 0.45f;         // --iou
  bool progress = false;     // a progress line on standard error
  // When set, receives the results instead of the output stream.
  ResultSink* sink = nullptr;
  // When set, the reader stops at its next picture or frame once this holds true: the run ends
  // with the inputs already read, and the results of the unread ones are left out.
  const std::atomic<bool>* cancel = nullptr;
};

// The boxes of one pass: the network's output (network.output_floats() floats) decoded with
// settings' thresholds, suppressed, and scaled to a source of width x height pixels.
std::vector<BoxInfo> output_boxes(const Network& network, const float* output,
                                  const Settings& settings, int width, int height);

// Runs every input of sources through network, printing results on out and one line per failed
// source (and the progress line) on messages, or handing results and failures to settings.sink;
// returns the number of sources that failed. Throws the network's error, which ends the run.
size_t run_pipeline(const Settings& settings, Network& network, InputSource& sources,
                    std::FILE* out, std::FILE* messages);

}  // namespace yolo_detect

#endif  // DETECTOR_APP_YOLO_DETECT_PIPELINE_H_
