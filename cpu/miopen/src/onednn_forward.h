// The two ways to run a oneDNN plan: in bands of output rows, or over the whole tensor. x, w and
// y hold elements of p.type. Plan::run (onednn_plan.h) chooses by the plan.
#pragma once

#include "conv_problem.h"
#include "onednn_plan.h"

namespace miopen_cpu {

// y = alpha * conv(x, w) + beta * y with a banded plan: each OpenMP thread takes whole bands,
// packs the band's input rows, runs the convolution on the band alone and unpacks the result
// rows into y, applying alpha and beta. With a clock, each band is reported to it as a piece of
// the output rows it wrote (rows per image; n * oh in all), and no thread takes a further band
// once the clock says stop.
void forward_banded(const Plan& plan, const ConvProblem& p, const void* x, const void* w, void* y,
                    float alpha, float beta, char* workspace, TrialClock* clock);

// y = alpha * conv(x, w) + beta * y with a whole-tensor plan: the input and the weights reordered
// into the convolution's layouts, the convolution, the result reordered into y (or written there
// by the convolution itself). With alpha and beta, the result stays in the workspace and is
// blended into y from there: nothing is allocated.
void forward_whole(const Plan& plan, const ConvProblem& p, const void* x, const void* w, void* y,
                   float alpha, float beta, char* workspace);

}  // namespace miopen_cpu
