// kubectl describe's layout: a prefix writer (two blanks a level, the
// terminal escapes of ESC and CR made visible) and the printers of the parts
// that several views share. A pod template prints as `kubectl describe`
// and `kubectl rollout history --revision` print one.
//
//   kube::PrefixWriter w;
//   kube::DescribePodTemplate(rs["spec"]["template"], w);
//   std::string text = w.Text();   // "Pod Template:\n  Labels:\tapp=web\n..."
//
// The tabs stay in the text; a describer aligns its whole output afterwards.
// Not thread-safe (a writer belongs to one caller).
#ifndef KESTROVA_LIB_KUBE_DESCRIBE_H_
#define KESTROVA_LIB_KUBE_DESCRIBE_H_

#include <map>
#include <string>
#include <string_view>

#include "lib/json/json.h"

namespace kestrova::lib::kube {

class PrefixWriter {
 public:
  // `level` steps of two blanks, then the text.
  void Write(int level, std::string_view text);
  // The text and a line feed, with no prefix but the nesting.
  void WriteLine(std::string_view text);
  // Every later Write and WriteLine starts `levels` steps further in, as
  // kubectl's nested writer prints an object inside another (its lines
  // continued after a tab get the steps again).
  void SetNesting(int levels) { nest_ = levels; }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  int nest_ = 0;
};

// "Title:\tk=v\n\tk2=v2\n" with the keys sorted, or "Title:\t<none>\n".
void PrintLabelsMultiline(PrefixWriter& w, std::string_view title,
                          const std::map<std::string, std::string>& labels);
// As kubectl prints annotations: long or multi-line values on their own
// lines, the last-applied configuration left out.
void PrintAnnotationsMultiline(PrefixWriter& w, std::string_view title,
                               const std::map<std::string, std::string>& annotations);

// A PodTemplateSpec as JSON (a null or missing one prints "<unset>").
void DescribePodTemplate(const json::Value& template_spec, PrefixWriter& w);

}  // namespace kestrova::lib::kube

#endif  // KESTROVA_LIB_KUBE_DESCRIBE_H_
