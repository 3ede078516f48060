#!/usr/bin/python3
"""Figures, tables and the chart of one benchmark run (bench/run_benchmarks.py).

  bench/bench_report.py RESULTS.json [--svg OUT.svg] [--timeline-svg OUT.svg]
                                                        prints the tables again

Medians throughout; times in milliseconds; GFLOP/s of a convolution = its FLOP (2 per
multiply-add) over its median time.
"""

import argparse
import csv
import io
import json
import statistics
import sys

TARGET_STEADY_VS_TORCH = 0.5
TARGET_CONV_SHARE = 0.40
TARGET_S64_SHARE = 0.50
TARGET_FIRST_VS_STEADY = 4.0
TARGET_PEAK_MB = 150.0
# The float32 library's steady pass against ONNX Runtime's in the same run, per network.
TARGET_VS_ORT = {"yolov5n": 0.6, "yolov5s-sized": 0.75}

KIND_ORDER = ["conv (convolution)", "conv (bias + SiLU)", "head conv (convolution)",
              "head conv (bias)", "concat", "add", "max_pool2d", "upsample_nearest",
              "yolo_detect", "rest of a whole run"]
KIND_COLOURS = ["#1f77b4", "#aec7e8", "#ff7f0e", "#ffbb78", "#2ca02c", "#98df8a", "#d62728",
                "#9467bd", "#8c564b", "#7f7f7f"]


def read_conv_table(f):
    rows = [l for l in f if not l.startswith("#")]
    return [dict((k, float(v) if "." in v else int(v)) for k, v in r.items())
            for r in csv.DictReader(io.StringIO("".join(rows)))]


def median(values):
    return statistics.median(values) if values else float("nan")


def pooled(runs, key):
    return [v for run in runs for v in run[key]]


def steady(results):
    """Per engine: median pass over every round, per-round medians, first passes."""
    out = {}
    for engine, runs in results["engines"].items():
        out[engine] = {
            "median_ms": median(pooled(runs, "pass_ms")),
            "min_ms": min(pooled(runs, "pass_ms")),
            "round_medians_ms": [median(r["pass_ms"]) for r in runs],
            "first_ms": [r["first_pass_ms"] for r in runs],
            "threads": runs[0].get("threads"),
        }
        if "run_ms" in runs[0]:
            out[engine]["run_median_ms"] = median(pooled(runs, "run_ms"))
    return out


def shape_key(conv):
    x, w = conv["x"], conv["w"]
    return (x[1], x[2], x[3], w[0], w[2], w[3], conv["stride"], conv["pad"], conv["groups"])


def shape_label(conv):
    x, w = conv["x"], conv["w"]
    return (f"{x[1]}x{x[2]}x{x[3]} -> {w[0]}, {w[2]}x{w[3]} s{conv['stride']} p{conv['pad']}" +
            (f" g{conv['groups']}" if conv["groups"] > 1 else ""))


def profile(results):
    prof = results["profile"]
    nodes = prof["nodes"]
    peak = median(prof["sgemm_gflops"])
    kinds = {k: 0.0 for k in KIND_ORDER}
    kernel_ms, first_kernel_ms = {}, {}  # whole nodes, by kernel
    shapes = {}
    for node, first in zip(nodes, prof["first_pass_node_ms"]):
        kernel = node["kernel"]
        kernel_ms[kernel] = kernel_ms.get(kernel, 0.0) + node["ms"]
        first_kernel_ms[kernel] = first_kernel_ms.get(kernel, 0.0) + first
        if "conv" in node:
            prefix = "conv" if kernel == "conv2d_bias_silu" else "head conv"
            kinds[f"{prefix} (convolution)"] += node["conv_ms"]
            kinds[f"{prefix} ({'bias + SiLU' if prefix == 'conv' else 'bias'})"] += \
                node["ms"] - node["conv_ms"]
            s = shapes.setdefault(shape_key(node["conv"]), {
                "label": shape_label(node["conv"]), "conv": node["conv"], "count": 0,
                "gflop": node["gflop"], "conv_ms": 0.0, "node_ms": 0.0, "first_ms": 0.0,
                "names": []})
            s["count"] += 1
            s["conv_ms"] += node["conv_ms"]
            s["node_ms"] += node["ms"]
            s["first_ms"] += first
            s["names"].append(node["name"])
        else:
            kinds[kernel] += node["ms"]
    node_sum = sum(n["ms"] for n in nodes)
    run_ms = median(prof["run_between_ms"])
    kinds["rest of a whole run"] = max(0.0, run_ms - node_sum)
    for s in shapes.values():
        s["gflops"] = s["gflop"] * s["count"] / (s["conv_ms"] * 1e-3)
        s["share_of_peak"] = s["gflops"] / peak
    conv_nodes = [n for n in nodes if "conv" in n]
    conv_gflop = sum(n["gflop"] for n in conv_nodes)
    conv_ms = sum(n["conv_ms"] for n in conv_nodes)
    conv_node_ms = sum(n["ms"] for n in conv_nodes)
    return {
        "peak_gflops": peak, "peak_max_gflops": max(prof["sgemm_gflops"]),
        "kinds": kinds, "kernel_ms": kernel_ms, "first_kernel_ms": first_kernel_ms, "shapes": shapes, "node_sum_ms": node_sum,
        "run_ms": run_ms, "first_pass_ms": prof["first_pass_ms"],
        "conv_gflop": conv_gflop, "conv_ms": conv_ms, "conv_node_ms": conv_node_ms,
        "conv_gflops": conv_gflop / (conv_ms * 1e-3),
        "conv_node_gflops": conv_gflop / (conv_node_ms * 1e-3),
        "reps": prof["profile_reps"],
    }


_UNIT_S = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
SGEMM_N = 2048  # the convolution library's benchmark times a 2048-cube product


def conv_library(results):
    """Best algorithm per YOLOv5s shape with 64 or more input channels, against the peak
    measured by the same benchmark run. With repetitions, the median aggregate is used."""
    data = results.get("conv_library")
    if not data:
        return None
    table = {row["index"]: row for row in results["yolov5s_table"]}
    peak, best = None, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred") or "real_time" not in b:
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        seconds = b["real_time"] * _UNIT_S[b.get("time_unit", "ns")]
        parts = b["name"].split("/min_time")[0].split("/repeats")[0].split("/")
        if parts[0] == "SgemmPeak":
            peak = b.get("GFLOP/s") or 2.0 * SGEMM_N ** 3 / seconds * 1e-9
            continue
        # Forward/<i>/<algo>/yolov5s/<row>/<Algo>
        if len(parts) < 6 or parts[0] != "Forward" or parts[3] != "yolov5s":
            continue
        row = int(parts[4])
        gflops = b.get("GFLOP/s") or table[row]["gflop"] / seconds
        if row not in best or gflops > best[row][0]:
            best[row] = (gflops, parts[5])
    rows = []
    for row, (gflops, algo) in sorted(best.items()):
        t = table[row]
        if t["in_c"] < 64:
            continue
        rows.append({"row": row, "in_c": t["in_c"], "in_h": t["in_h"], "out_c": t["out_c"],
                     "kernel": t["kernel_h"], "stride": t["stride"], "gflops": gflops,
                     "algo": algo, "share": gflops / peak if peak else float("nan")})
    return {"peak_gflops": peak, "rows": rows}


def detector_process(results):
    runs = results["detector_process"]
    return {"wall_s": median([r["wall_s"] for r in runs]),
            "wall_all_s": [r["wall_s"] for r in runs],
            "peak_mb": max(r["max_rss_kib"] for r in runs) / 1024.0,
            "cpu_s": median([r["user_s"] + r["sys_s"] for r in runs])}


def verdict(ok):
    return "met" if ok else "MISSED"


def markdown(results):
    m = results["machine"]
    st = steady(results)
    pr = profile(results)
    cl = conv_library(results)
    dp = detector_process(results)
    s = results["settings"]
    lines = []
    w = lines.append
    w(f"Machine: {m['cpu']}, {m['cores']} cores; {m['threads']} threads per engine; "
      f"load average {m['load_before'][0]:.2f} before, {m['load_after'][0]:.2f} after "
      f"(started {m['started']}).")
    w(f"{s['rounds']} rounds, each engine a fresh process per round, {s['warmup']} warm-up "
      f"and {s['passes']} timed passes per process; medians.")
    w("")
    w("### 1. Steady-state inference (yolov5n, 640 x 640, cow.jpg)")
    w("")
    w("| engine | threads | median pass (ms) | per-round medians (ms) | fastest pass (ms) | "
      "vs detector (median) |")
    w("|---|---|---|---|---|---|")
    ours = st.get("detector", {}).get("median_ms")
    for engine, e in st.items():
        rounds = ", ".join(f"{v:.1f}" for v in e["round_medians_ms"])
        rel = f"{e['median_ms'] / ours:.2f} x" if ours else "-"
        w(f"| {engine} | {e['threads']} | {e['median_ms']:.1f} | {rounds} | {e['min_ms']:.1f} | "
          f"{rel} |")
    w("")
    if ours:
        w(f"The detector's pass is set_input + run + get_output (one bulk copy each way); run "
          f"alone: {st['detector']['run_median_ms']:.1f} ms.")
        for torch_engine in ("pytorch-eager", "pytorch-script"):
            if torch_engine in st:
                r = ours / st[torch_engine]["median_ms"]
                w(f"- detector / {torch_engine}: **{r:.2f}** (target <= "
                  f"{TARGET_STEADY_VS_TORCH}: {verdict(r <= TARGET_STEADY_VS_TORCH)})")
        for other in ("opencv-dnn", "onnxruntime"):
            if other in st:
                r = ours / st[other]["median_ms"]
                limit = TARGET_VS_ORT["yolov5n"] if other == "onnxruntime" else None
                w(f"- detector / {other}: **{r:.2f}**" +
                  (f" (target <= {limit}: {verdict(r <= limit)})" if limit else ""))
    w("")
    if "detector" in st:
        first = median(st["detector"]["first_ms"])
        r = first / ours
        w("### 2. First pass of a fresh process (searches included) against a steady pass")
        w("")
        w(f"First passes of the {len(st['detector']['first_ms'])} detector processes: "
          + ", ".join(f"{v:.0f}" for v in st["detector"]["first_ms"]) + " ms; median "
          f"{first:.0f} ms = **{r:.2f} x** the steady pass (target <= {TARGET_FIRST_VS_STEADY}: "
          f"{verdict(r <= TARGET_FIRST_VS_STEADY)}).")
        others = [f"{e} {median(v['first_ms']) / v['median_ms']:.2f} x" for e, v in st.items()
                  if e != "detector"]
        if others:
            w("Other engines' first pass against their steady pass: " + ", ".join(others) + ".")
        w("")
        w("First pass by node kind (profiling process, node by node):")
        w("")
        w("| kernel | first pass (ms) | steady (ms) | first - steady (ms) |")
        w("|---|---|---|---|")
        for k, first_k in sorted(pr["first_kernel_ms"].items(), key=lambda kv: -kv[1]):
            steady_k = pr["kernel_ms"][k]
            w(f"| {k} | {first_k:.1f} | {steady_k:.1f} | {first_k - steady_k:.1f} |")
        w(f"| all nodes | {sum(pr['first_kernel_ms'].values()):.1f} | {pr['node_sum_ms']:.1f} | "
          f"{sum(pr['first_kernel_ms'].values()) - pr['node_sum_ms']:.1f} |")
        w("")
    w("### 3. Where the time goes (steady pass, node by node)")
    w("")
    w(f"Median of {pr['reps']} node-by-node passes; sum of the nodes {pr['node_sum_ms']:.1f} ms, "
      f"a whole run between them {pr['run_ms']:.1f} ms. Matrix-product peak in the same process "
      f"(dnnl_sgemm, 2048-cube): {pr['peak_gflops']:.1f} GFLOP/s median, "
      f"{pr['peak_max_gflops']:.1f} best.")
    w("")
    w("| kind | ms | share |")
    w("|---|---|---|")
    total = sum(pr["kinds"].values())
    for k in KIND_ORDER:
        w(f"| {k} | {pr['kinds'][k]:.1f} | {100 * pr['kinds'][k] / total:.0f} % |")
    w("")
    share = pr["conv_gflops"] / pr["peak_gflops"]
    w(f"The network's convolutions: {pr['conv_gflop']:.2f} GFLOP in {pr['conv_ms']:.1f} ms = "
      f"{pr['conv_gflops']:.1f} GFLOP/s = **{100 * share:.0f} % of the peak** (target >= "
      f"{100 * TARGET_CONV_SHARE:.0f} %: {verdict(share >= TARGET_CONV_SHARE)}); with their bias "
      f"and activation {pr['conv_node_ms']:.1f} ms = {pr['conv_node_gflops']:.1f} GFLOP/s "
      f"({100 * pr['conv_node_gflops'] / pr['peak_gflops']:.0f} %).")
    w("")
    w("| convolution (in c x h x w -> out c, kernel, stride, pad) | count | GFLOP each | "
      "conv ms (all) | GFLOP/s | % of peak | node ms (all) | first pass ms (all) |")
    w("|---|---|---|---|---|---|---|---|")
    for sh in sorted(pr["shapes"].values(), key=lambda v: -v["conv_ms"]):
        w(f"| {sh['label']} | {sh['count']} | {sh['gflop']:.3f} | {sh['conv_ms']:.2f} | "
          f"{sh['gflops']:.1f} | {100 * sh['share_of_peak']:.0f} % | {sh['node_ms']:.2f} | "
          f"{sh['first_ms']:.1f} |")
    w("")
    if cl:
        low = [r for r in cl["rows"] if r["share"] < TARGET_S64_SHARE]
        w(f"YOLOv5s shapes with 64 or more input channels (convolution library's benchmark, "
          f"best algorithm, peak {cl['peak_gflops']:.1f} GFLOP/s in that process): "
          f"{len(cl['rows']) - len(low)} of {len(cl['rows'])} at half the peak or more "
          f"(target: all; {verdict(not low)}).")
        w("")
        w("| row | in c | in h | out c | kernel | stride | best | GFLOP/s | % of peak |")
        w("|---|---|---|---|---|---|---|---|---|")
        for r in cl["rows"]:
            w(f"| {r['row']} | {r['in_c']} | {r['in_h']} | {r['out_c']} | {r['kernel']} | "
              f"{r['stride']} | {r['algo']} | {r['gflops']:.1f} | {100 * r['share']:.0f} % |")
        w("")
    w("### 4. The detector process as a user runs it")
    w("")
    w(f"build/app/detector in a scratch directory (lib/yolov5s_miopen_rocblas.so, cow.jpg), "
      f"start to exit with result.jpg written, {len(dp['wall_all_s'])} runs: wall "
      + ", ".join(f"{v:.2f}" for v in dp["wall_all_s"]) + f" s (median {dp['wall_s']:.2f} s, "
      f"CPU {dp['cpu_s']:.2f} s); peak resident memory **{dp['peak_mb']:.1f} MB** (target <= "
      f"{TARGET_PEAK_MB:.0f} MB: {verdict(dp['peak_mb'] <= TARGET_PEAK_MB)}).")
    w("")
    base = results.get("opencv_baseline")
    if base:
        w(f"For comparison, a program that does nothing but is linked against the same OpenCV "
          f"libraries (bench/opencv_baseline): wall "
          f"{median([r['wall_s'] for r in base]) * 1e3:.0f} ms, peak resident memory "
          f"{max(r['max_rss_kib'] for r in base) / 1024:.1f} MB.")
        w("")
    mem = results.get("detector_memory_kib")
    if mem:
        w("Resident memory by kind at the largest sample of one more (untimed) run, sampling "
          "/proc/PID/smaps every 20 ms (the sampling can miss a short-lived peak):")
        w("")
        w("| kind | MB |")
        w("|---|---|")
        for k, v in mem.items():
            if k != "total":
                w(f"| {k} | {v / 1024:.1f} |")
        w(f"| total | {mem['total'] / 1024:.1f} |")
        w("")
    prof = results["engines"].get("detector", [{}])[0]
    if "memory_kib" in prof and "executor_storage_bytes" in prof:
        mk = prof["memory_kib"]
        w(f"model_runner (the library alone, no OpenCV): resident {mk['start']['VmRSS'] / 1024:.1f} MB at start, "
          f"{mk['created']['VmRSS'] / 1024:.1f} MB with the executor made (its storage: "
          f"{prof['executor_storage_bytes'] / 2**20:.1f} MB, parameters and input included), "
          f"{mk['steady']['VmHWM'] / 1024:.1f} MB peak after the passes.")
        w("")
    w(oneshot_markdown(results))
    return "\n".join(lines)


def _bar(x, y, width, height, colour, title):
    return (f'<rect x="{x:.1f}" y="{y:.1f}" width="{max(width, 0):.1f}" height="{height}" '
            f'fill="{colour}"><title>{title}</title></rect>')


def _text(x, y, text, anchor="start", size=12, weight="normal"):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
            f'font-weight="{weight}" font-family="sans-serif">{text}</text>')


def svg_chart(results):
    """Two panels: the steady pass by node kind beside the other engines' passes; each
    convolution shape's GFLOP/s as a share of the matrix-product peak."""
    st = steady(results)
    pr = profile(results)
    left, width = 190, 620
    out = []
    # Panel 1: time per pass.
    y = 30
    out.append(_text(10, y, "Steady pass (ms), yolov5n 640x640, same machine, same run",
                     size=14, weight="bold"))
    y += 15
    longest = max([sum(pr["kinds"].values())] + [e["median_ms"] for e in st.values()])
    scale = width / longest
    x = left
    out.append(_text(left - 8, y + 14, "detector (by kind)", anchor="end"))
    for k, colour in zip(KIND_ORDER, KIND_COLOURS):
        v = pr["kinds"][k]
        out.append(_bar(x, y, v * scale, 20, colour, f"{k}: {v:.1f} ms"))
        x += v * scale
    out.append(_text(x + 4, y + 14, f"{sum(pr['kinds'].values()):.1f}"))
    y += 28
    for engine, e in st.items():
        out.append(_text(left - 8, y + 14, engine, anchor="end"))
        out.append(_bar(left, y, e["median_ms"] * scale, 20,
                        "#444" if engine == "detector" else "#bbb", f"{e['median_ms']:.1f} ms"))
        out.append(_text(left + e["median_ms"] * scale + 4, y + 14, f"{e['median_ms']:.1f}"))
        y += 28
    lx, ly = 10, y + 6
    for k, colour in zip(KIND_ORDER, KIND_COLOURS):
        out.append(_bar(lx, ly, 12, 12, colour, k))
        out.append(_text(lx + 16, ly + 11, k, size=11))
        lx += 200
        if lx > left + width - 100:
            lx, ly = 10, ly + 18
    y = ly + 40
    # Panel 2: share of peak per convolution shape.
    out.append(_text(10, y, f"Convolution GFLOP/s as % of the sgemm peak "
                            f"({pr['peak_gflops']:.0f} GFLOP/s, same process); "
                            "longest convolution time first", size=14,
                     weight="bold"))
    y += 12
    shapes = sorted(pr["shapes"].values(), key=lambda v: -v["conv_ms"])
    scale = width / 100.0
    for line_pct, label in ((40, "40 %"), (100, "100 %")):
        lx = left + line_pct * scale
        out.append(f'<line x1="{lx:.1f}" y1="{y}" x2="{lx:.1f}" y2="{y + 18 * len(shapes) + 4}" '
                   f'stroke="#c00" stroke-dasharray="4,3"/>')
        out.append(_text(lx, y + 18 * len(shapes) + 18, label, anchor="middle", size=11))
    for sh in shapes:
        pct = 100 * sh["share_of_peak"]
        out.append(_text(left - 8, y + 13, f"{sh['label']} x{sh['count']}", anchor="end", size=10))
        out.append(_bar(left, y + 2, min(pct, 100) * scale, 14, "#1f77b4",
                        f"{sh['gflops']:.1f} GFLOP/s, {sh['conv_ms']:.2f} ms"))
        out.append(_text(left + min(pct, 100) * scale + 4, y + 13,
                         f"{pct:.0f} %  ({sh['conv_ms']:.1f} ms)", size=10))
        y += 18
    height = y + 30
    total_width = left + width + 120
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width}" height="{height}" '
            f'viewBox="0 0 {total_width} {height}">\n'
            f'<rect width="100%" height="100%" fill="white"/>\n' + "\n".join(out) + "\n</svg>\n")


# ---- The one-shot process: timeline, cold and warm, against the floor ----------------------

# Phases of a detector process, each from the end of the previous one to its event (the first
# occurrence after the previous boundary); the last one ends when the process is reaped.
PHASES = [("libraries loaded", "main"), ("model library loaded", "model_dlopen_end"),
          ("executor created", "imread_begin"), ("picture read", "imread_end"),
          ("picture resized", "resize_end"), ("input prepared", "copy_in_end"),
          ("first pass", "copy_out_begin"), ("report", "imwrite_begin"),
          ("picture written", "imwrite_end"), ("exit", None)]
PHASE_COLOURS = ["#7f7f7f", "#9467bd", "#c5b0d5", "#8c564b", "#c49c94", "#e377c2", "#1f77b4",
                 "#bcbd22", "#17becf", "#d9d9d9"]
# The first pass split by the convolution library's calls (timeline_shim's counters).
FIRST_PASS_PARTS = [("searches", "miopenFindConvolutionForwardAlgorithm", "#d62728"),
                    ("workspace queries (plans)", "miopenConvolutionForwardGetWorkSpaceSize",
                     "#ff9896"),
                    ("convolutions", "miopenConvolutionForward", "#1f77b4"),
                    ("rest of the pass", None, "#aec7e8")]

TARGETS_ONESHOT = {
    "yolov5n warm": {"process": 4.0, "first": 1.5},
    "yolov5n cold": {"process": 7.0, "first": 4.0},
    "yolov5s-sized warm": {"first": 1.5},
    "yolov5s-sized cold": {"first": 3.0},
}
# The bfloat16 library: the same one-shot targets against its own steady pass, and its steady
# pass against the float32 library's (per network).
TARGETS_ONESHOT.update({label.replace(" ", " bf16 "): limits
                        for label, limits in list(TARGETS_ONESHOT.items())})
TARGET_BF16_STEADY = {"yolov5n": 0.7, "yolov5s-sized": 0.65}


def engine_of(label):
    """(network, engine) of a timeline label such as "yolov5n bf16 warm"."""
    words = label.split(" ")[:-1]
    if words[-1] == "bf16":
        return " ".join(words[:-1]), "detector-bf16"
    return " ".join(words), "detector"


def run_phases(run):
    """Phase durations (ms) of one timeline run; None when an event is missing."""
    events = run["events"]
    t, out = 0.0, {}
    for name, event in PHASES:
        if event is None:
            end = run["wall_ms"]
        else:
            later = [v for v in events.get(event, []) if v >= t]
            if not later:
                return None
            end = later[0]
        out[name] = end - t
        t = end
    return out


def timeline(results):
    """Per configuration: median wall, phases, first-pass parts, peak memory; the floor."""
    tl = results.get("timeline")
    if not tl:
        return None
    out = {}
    for label, runs in tl.items():
        entry = {"wall_ms": median([r["wall_ms"] for r in runs]),
                 "wall_all_ms": [r["wall_ms"] for r in runs],
                 "peak_mb": median([r["max_rss_kib"] for r in runs]) / 1024.0,
                 "main_ms": median([r["events"]["main"][0] for r in runs
                                    if "main" in r["events"]]),
                 "runs": len(runs)}
        if label != "floor":
            phases = [p for p in (run_phases(r) for r in runs) if p]
            entry["phases"] = {name: median([p[name] for p in phases]) for name, _ in PHASES}
            entry["first_all_ms"] = [p["first pass"] for p in phases]
            parts = {}
            for part, fn, _ in FIRST_PASS_PARTS[:-1]:
                parts[part] = median([r["calls"].get(fn, {}).get("ms", 0.0) for r in runs])
            parts["rest of the pass"] = max(0.0, entry["phases"]["first pass"] -
                                           sum(parts.values()))
            entry["first_parts"] = parts
            entry["calls"] = {fn: median([r["calls"].get(fn, {}).get("count", 0) for r in runs])
                              for _, fn, _ in FIRST_PASS_PARTS[:-1]}
            same = [r["same_output_as_plain_run"] for r in runs
                    if "same_output_as_plain_run" in r]
            entry["same_output"] = all(same) if same else None
        out[label] = entry
    return out


def steady_of(runs):
    return steady({"engines": runs})


def oneshot_targets(results):
    """The one-shot targets as ratios to the same run's steady pass: a list of
    (what, value, limit, met)."""
    tl = timeline(results)
    nets = results.get("networks", {"yolov5n": results["engines"]})
    if not tl:
        return []
    floor = tl["floor"]["wall_ms"]
    rows = []
    for label, limits in TARGETS_ONESHOT.items():
        name, engine = engine_of(label)
        if label not in tl or engine not in nets.get(name, {}):
            continue
        st = steady_of(nets[name])[engine]["median_ms"]
        if "process" in limits:
            r = (tl[label]["wall_ms"] - floor) / st
            rows.append((f"{label}: (process - floor) / steady pass", r, limits["process"],
                         f"({tl[label]['wall_ms']:.0f} - {floor:.0f}) / {st:.1f} ms"))
        r = tl[label]["phases"]["first pass"] / st
        rows.append((f"{label}: first pass / steady pass", r, limits["first"],
                     f"{tl[label]['phases']['first pass']:.0f} / {st:.1f} ms"))
    return rows


def ab(results):
    """The steady pass against the baseline build's, same run: (label, ours, theirs, ratio of
    medians, median of the per-round ratios) per network."""
    base = results.get("baseline")
    rows = []
    for name, runs in results.get("networks", {}).items():
        if not base or base not in runs or "detector" not in runs:
            continue
        ours = [median(r["pass_ms"]) for r in runs["detector"]]
        theirs = [median(r["pass_ms"]) for r in runs[base]]
        st = steady_of(runs)
        rows.append((name, st["detector"]["median_ms"], st[base]["median_ms"],
                     st["detector"]["median_ms"] / st[base]["median_ms"],
                     median([a / b for a, b in zip(ours, theirs)])))
    return rows


# Each engine's cold start in three parts: (what is loaded, what is created, the first pass),
# the keys of its processes' JSON.
COLD_KEYS = {"onnxruntime": ("load_ms", "session_ms", "first_pass_ms")}
COLD_KEYS_DETECTOR = ("load_ms", "create_ms", "first_pass_ms")


def cold_start(engine, runs):
    """Medians of an engine's cold start over its processes: load, creation, first pass and
    their sum (ms); None when its processes did not report them."""
    keys = COLD_KEYS.get(engine, COLD_KEYS_DETECTOR)
    if not all(k in runs[0] for k in keys):
        return None
    parts = [median([r[k] for r in runs]) for k in keys]
    return {"load_ms": parts[0], "create_ms": parts[1], "first_pass_ms": parts[2],
            "cold_ms": median([sum(r[k] for k in keys) for r in runs])}


def ort_versions(results):
    """The onnxruntime-node versions the ONNX Runtime processes reported, in order."""
    found = []
    for runs in results.get("networks", {}).values():
        for r in runs.get("onnxruntime", []):
            if r.get("version") and r["version"] not in found:
                found.append(r["version"])
    return found


def ort_targets(results):
    """The float32 steady pass against ONNX Runtime's, per network that ran both: a list of
    (network, detector ms, ONNX Runtime ms, ratio, limit)."""
    rows = []
    for name, runs in results.get("networks", {}).items():
        if "detector" in runs and "onnxruntime" in runs and name in TARGET_VS_ORT:
            st = steady_of(runs)
            ours, theirs = st["detector"]["median_ms"], st["onnxruntime"]["median_ms"]
            rows.append((name, ours, theirs, ours / theirs, TARGET_VS_ORT[name]))
    return rows


def ort_markdown(results):
    """Section 6: ONNX Runtime's cold start and steady pass beside the detector's, both
    networks, and the steady-pass targets."""
    nets = results.get("networks", {})
    if not any("onnxruntime" in runs for runs in nets.values()):
        return []
    lines = []
    w = lines.append
    versions = ort_versions(results)
    asked = results.get("settings", {}).get("ort_package") or ""
    wanted = asked.rsplit("@", 1)[-1]  # a version, unless a tag such as "latest"
    w("### 6. Beside ONNX Runtime, cold and steady (onnxruntime-node "
      f"{', '.join(versions) or '?'}, CPU, {results['machine']['threads']} intra-op threads, "
      "graph optimisation 'all')")
    w("")
    if wanted[:1].isdigit() and versions and versions != [wanted]:
        w(f"**The processes reported onnxruntime-node {', '.join(versions)}, not the {asked} "
          "asked for.**")
        w("")
    w("Cold, in one fresh process: the detector loads its compiled library, creates the "
      "executor and runs its first pass with an empty find database (every search); ONNX "
      "Runtime loads the npm package and its native library into Node.js, creates the session "
      "(reading the model, optimising the graph) and runs once. Neither counts starting the "
      "process itself (section 7 has the detector's whole process). Medians (ms).")
    w("")
    w("| network | engine | load | creation | first pass | cold (load + creation + first) | "
      "steady pass | steady / ONNX Runtime's |")
    w("|---|---|---|---|---|---|---|---|")
    for name, runs in nets.items():
        if "onnxruntime" not in runs:
            continue
        st = steady_of(runs)
        theirs = st["onnxruntime"]["median_ms"]
        for engine in ("detector", "detector-bf16", "onnxruntime"):
            if engine not in runs:
                continue
            c = cold_start(engine, runs[engine])
            cold = (f"{c['load_ms']:.1f} | {c['create_ms']:.1f} | {c['first_pass_ms']:.1f} | "
                    f"{c['cold_ms']:.0f}") if c else "- | - | - | -"
            steady_ms = st[engine]["median_ms"]
            w(f"| {name} | {engine} | {cold} | {steady_ms:.1f} | {steady_ms / theirs:.2f} |")
    w("")
    rows = ort_targets(results)
    if rows:
        w("| target | this run | limit | verdict |")
        w("|---|---|---|---|")
        for name, ours, theirs, r, limit in rows:
            w(f"| {name}: float32 steady pass / ONNX Runtime's | {r:.2f} ({ours:.1f} / "
              f"{theirs:.1f} ms) | <= {limit} | {verdict(r <= limit)} |")
        w("")
    return lines


def oneshot_markdown(results):
    lines = []
    w = lines.append
    nets = results.get("networks", {})
    if "yolov5s-sized" in nets:
        st = steady_of(nets["yolov5s-sized"])
        ours = st.get("detector", {}).get("median_ms")
        w("### 5. The YOLOv5s-sized network (synthetic checkpoint, depth 0.33, width 0.5, "
          "80 classes)")
        w("")
        w("| engine | threads | median pass (ms) | per-round medians (ms) | fastest pass (ms) | "
          "vs detector | first pass (ms, median) | first / steady |")
        w("|---|---|---|---|---|---|---|---|")
        for engine, e in st.items():
            rounds = ", ".join(f"{v:.1f}" for v in e["round_medians_ms"])
            rel = f"{e['median_ms'] / ours:.2f} x" if ours else "-"
            first = median(e["first_ms"])
            w(f"| {engine} | {e['threads']} | {e['median_ms']:.1f} | {rounds} | "
              f"{e['min_ms']:.1f} | {rel} | {first:.0f} | {first / e['median_ms']:.2f} |")
        w("")
        w("The detector's first pass here is model_runner's, in a fresh process with an empty "
          "find database (every search).")
        w("")
    lines += ort_markdown(results)
    for note in results.get("notes", []):
        w(f"Note: {note}.")
        w("")
    tl = timeline(results)
    if tl:
        s = results["settings"]
        w("### 7. The detector process, phase by phase (cold and warm), beside the floor")
        w("")
        w(f"build/app/detector, unmodified, in a scratch directory as a user runs it, under "
          f"bench/timeline_shim (LD_PRELOAD; times from the driver's clock just before it "
          f"starts the process to the process reaped); cold: an empty find database "
          f"directory (MIOPEN_USER_DB_PATH), warm: the directory an earlier run of the same "
          f"executable and library left. {s['timeline_rounds']} rounds in rotating order; "
          f"medians (ms). Floor: bench/opencv_baseline, which only links the same OpenCV "
          f"libraries: {tl['floor']['wall_ms']:.0f} ms (its main reached at "
          f"{tl['floor']['main_ms']:.0f} ms), {tl['floor']['peak_mb']:.1f} MB.")
        w("")
        labels = [l for l in tl if l != "floor"]
        w("| phase | " + " | ".join(labels) + " |")
        w("|---" * (len(labels) + 1) + "|")
        for name, _ in PHASES:
            w(f"| {name} | " + " | ".join(f"{tl[l]['phases'][name]:.1f}" for l in labels) + " |")
            if name == "first pass":
                for part, _, _ in FIRST_PASS_PARTS:
                    w(f"| - {part} | " + " | ".join(f"{tl[l]['first_parts'][part]:.1f}"
                                                    for l in labels) + " |")
        w("| **process (wall)** | " + " | ".join(f"**{tl[l]['wall_ms']:.0f}**" for l in labels)
          + " |")
        w("| process - floor | " + " | ".join(f"{tl[l]['wall_ms'] - tl['floor']['wall_ms']:.0f}"
                                             for l in labels) + " |")
        w("| peak resident (MB) | " + " | ".join(f"{tl[l]['peak_mb']:.1f}" for l in labels) +
          " |")
        w("| searches / workspace queries / forward calls | " + " | ".join(
            "/".join(f"{tl[l]['calls'][fn]:.0f}" for _, fn, _ in FIRST_PASS_PARTS[:-1])
            for l in labels) + " |")
        w("")
        w("Loading and initialising the libraries beyond the floor's (the detector's main "
          "against the floor's): " + ", ".join(
              f"{l} {tl[l]['main_ms'] - tl['floor']['main_ms']:+.0f} ms" for l in labels) + ".")
        w("Process wall times (ms): " + "; ".join(
            f"{l} " + ", ".join(f"{v:.0f}" for v in tl[l]["wall_all_ms"]) for l in tl) + ".")
        same = [tl[l]["same_output"] for l in labels if tl[l].get("same_output") is not None]
        if same:
            w("Under the shim the detector printed the same lines as a plain run (numbers aside, "
              f"whose last digits follow the searches' choices): {'yes' if all(same) else 'NO'}.")
        w("")
        w("![Process timeline](process_timeline.svg)")
        w("")
    rows = oneshot_targets(results)
    ab_rows = ab(results)
    if rows or ab_rows:
        w("### 8. Targets of the one-shot run (ratios to this run's steady pass)")
        w("")
        w("| target | this run | limit | verdict |")
        w("|---|---|---|---|")
        for what, r, limit, detail in rows:
            w(f"| {what} | {r:.2f} ({detail}) | <= {limit} | {verdict(r <= limit)} |")
        dp = results.get("detector_process")
        if dp:
            peak = max(r["max_rss_kib"] for r in dp) / 1024.0
            w(f"| detector peak resident memory, yolov5n (plain runs, cold) | {peak:.1f} MB | "
              f"<= {TARGET_PEAK_MB:.0f} MB | {verdict(peak <= TARGET_PEAK_MB)} |")
        for name, runs in nets.items():
            st = steady_of(runs)
            if "detector" in st and "detector-bf16" in st:
                r = st["detector-bf16"]["median_ms"] / st["detector"]["median_ms"]
                limit = TARGET_BF16_STEADY.get(name, 1.0)
                w(f"| {name} steady pass, bf16 library / float32 library | {r:.2f} "
                  f"({st['detector-bf16']['median_ms']:.1f} / {st['detector']['median_ms']:.1f} "
                  f"ms) | <= {limit} | {verdict(r <= limit)} |")
        tl = timeline(results) or {}
        for name in nets:
            fp32, bf16 = tl.get(f"{name} cold"), tl.get(f"{name} bf16 cold")
            if fp32 and bf16:
                w(f"| {name} detector peak resident memory, bf16 library < float32 library "
                  f"(timeline, cold) | {bf16['peak_mb']:.1f} MB vs {fp32['peak_mb']:.1f} MB | "
                  f"below | {verdict(bf16['peak_mb'] < fp32['peak_mb'])} |")
        for name, ours, theirs, r, paired in ab_rows:
            w(f"| {name} steady pass vs {results['baseline']} (A/B, same rounds) | "
              f"{ours:.1f} / {theirs:.1f} ms = {r:.3f} (per-round ratios' median {paired:.3f}) | "
              f"<= 1.0 | {verdict(r <= 1.0)} |")
        w("")
    return "\n".join(lines)


def timeline_svg(results):
    """Stacked phases of the detector process per configuration, the floor as a line."""
    tl = timeline(results)
    left, width, bar_h, gap = 190, 640, 24, 14
    out = []
    y = 30
    out.append(_text(10, y, "The detector process as a user runs it: phases (ms, medians), "
                            "cold and warm find database", size=14, weight="bold"))
    if not tl:
        return ""
    nets = results.get("networks", {})
    steady_ms = [f"{name} {steady_of(runs)['detector']['median_ms']:.1f} ms"
                 for name, runs in nets.items() if "detector" in runs]
    if steady_ms:
        y += 18
        out.append(_text(10, y, "Steady pass in the same run: " + ", ".join(steady_ms) +
                         f"; dashed line: the floor; {results['settings']['timeline_rounds']} "
                         "rounds", size=11))
    y += 20
    labels = [l for l in tl if l != "floor"]
    longest = max([tl[l]["wall_ms"] for l in tl])
    scale = width / longest
    floor = tl["floor"]["wall_ms"]
    top = y
    out.append(_text(left - 8, y + 16, "floor (OpenCV only)", anchor="end"))
    out.append(_bar(left, y, floor * scale, bar_h, "#444", f"floor: {floor:.0f} ms"))
    out.append(_text(left + floor * scale + 4, y + 16, f"{floor:.0f}"))
    y += bar_h + gap
    for label in labels:
        e = tl[label]
        out.append(_text(left - 8, y + 16, label, anchor="end"))
        x = left
        for (name, _), colour in zip(PHASES, PHASE_COLOURS):
            v = e["phases"][name]
            if name == "first pass":
                for part, _, part_colour in FIRST_PASS_PARTS:
                    pv = e["first_parts"][part]
                    out.append(_bar(x, y, pv * scale, bar_h, part_colour,
                                    f"first pass, {part}: {pv:.1f} ms"))
                    x += pv * scale
            else:
                out.append(_bar(x, y, v * scale, bar_h, colour, f"{name}: {v:.1f} ms"))
                x += v * scale
        out.append(_text(x + 4, y + 16, f"{e['wall_ms']:.0f}"))
        y += bar_h + gap
    fx = left + floor * scale
    out.append(f'<line x1="{fx:.1f}" y1="{top}" x2="{fx:.1f}" y2="{y}" stroke="#c00" '
               f'stroke-dasharray="4,3"/>')
    # Axis in 100 ms steps.
    step = 100 if longest < 1500 else 500
    for t in range(0, int(longest) + 1, step):
        tx = left + t * scale
        out.append(f'<line x1="{tx:.1f}" y1="{y}" x2="{tx:.1f}" y2="{y + 5}" stroke="#000"/>')
        out.append(_text(tx, y + 18, f"{t}", anchor="middle", size=10))
    y += 34
    legend = [(n, c) for (n, _), c in zip(PHASES, PHASE_COLOURS) if n != "first pass"]
    legend[6:6] = [(f"first pass: {p}", c) for p, _, c in FIRST_PASS_PARTS]
    lx, ly = 10, y
    for name, colour in legend:
        out.append(_bar(lx, ly, 12, 12, colour, name))
        out.append(_text(lx + 16, ly + 11, name, size=11))
        lx += 220
        if lx > left + width - 100:
            lx, ly = 10, ly + 18
    height = ly + 30
    total_width = left + width + 80
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width}" height="{height}" '
            f'viewBox="0 0 {total_width} {height}">\n'
            f'<rect width="100%" height="100%" fill="white"/>\n' + "\n".join(out) + "\n</svg>\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("results")
    parser.add_argument("--svg")
    parser.add_argument("--timeline-svg")
    args = parser.parse_args(argv)
    with open(args.results) as f:
        results = json.load(f)
    print(markdown(results))
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(svg_chart(results))
    if args.timeline_svg:
        with open(args.timeline_svg, "w") as f:
            f.write(timeline_svg(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
