#!/usr/bin/env node
// ONNX Runtime (npm package onnxruntime-node, CPU) on the ONNX export of the network that
// OpenCV's DNN module gets (bench/torch_engine.py --export-onnx), timed pass by pass.
//
//   node bench/ort_engine.js --model MODEL.onnx --input INPUT [--threads 2] [--passes 20]
//                            [--warmup 3] [--modules DIR]
//
// DIR is the node_modules folder that holds onnxruntime-node (default: the ordinary lookup).
// Session: intraOpNumThreads = --threads, one inter-op thread, sequential execution, graph
// optimisation 'all'. Prints one JSON object on standard output:
//   {"engine": "onnxruntime", "threads": T, "load_ms": l, "session_ms": s, "first_pass_ms": f,
//    "pass_ms": [...], "checksum": c, "version": v}
// v is the onnxruntime-node version that ran (the driver checks it against the one it asked for).
// load_ms is loading the package and its native library; session_ms is creating the session
// (reading the model, optimising the graph, preparing its kernels); a cold start is
// session_ms + first_pass_ms.
//
// INPUT is the detector's network input as raw float32 [1, 3, H, W] in stored (blue, green,
// red) order; the planes are flipped to red, green, blue here, as torch_engine.py does.
'use strict';

const fs = require('fs');
const path = require('path');

function parseArgs(argv) {
  const args = {threads: 2, passes: 20, warmup: 3, shape: '1,3,640,640', modules: null};
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in args) && !['model', 'input'].includes(key)) {
      throw new Error(`unknown option ${argv[i]}`);
    }
    if (i + 1 >= argv.length) throw new Error(`option ${argv[i]} needs a value`);
    args[key] = argv[++i];
  }
  if (!args.model || !args.input) throw new Error('--model and --input are required');
  for (const k of ['threads', 'passes', 'warmup']) {
    args[k] = Number.parseInt(args[k], 10);
    if (!(args[k] >= 0)) throw new Error(`--${k} must be a count, got ${args[k]}`);
  }
  return args;
}

// Reads the raw input and flips its colour planes (stored BGR -> RGB).
function loadInput(file, shape) {
  const count = shape.reduce((a, b) => a * b, 1);
  const bytes = fs.readFileSync(file);
  if (bytes.length !== count * 4) {
    throw new Error(`${file}: ${bytes.length} bytes, expected ${count * 4} for shape ${shape}`);
  }
  const stored = new Float32Array(bytes.buffer, bytes.byteOffset, count);
  const plane = shape[2] * shape[3];
  const data = new Float32Array(count);
  for (let c = 0; c < 3; c++) {
    data.set(stored.subarray((2 - c) * plane, (3 - c) * plane), c * plane);
  }
  return data;
}

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const shape = args.shape.split(',').map((v) => Number.parseInt(v, 10));
  const data = loadInput(args.input, shape);

  let start = process.hrtime.bigint();
  const ort = require(args.modules ? path.join(args.modules, 'onnxruntime-node') :
                                     'onnxruntime-node');
  const loadMs = ms(start);

  start = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(args.model, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    intraOpNumThreads: args.threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  const sessionMs = ms(start);

  const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', data, shape)};
  const times = [];
  let first = null;
  let output = null;
  for (let i = 0; i < args.warmup + args.passes; i++) {
    start = process.hrtime.bigint();
    const result = await session.run(feeds);
    const elapsed = ms(start);
    output = result[session.outputNames[0]];
    if (i === 0) first = elapsed;
    if (i >= args.warmup) times.push(elapsed);
  }
  let checksum = 0;
  for (const v of output.data) checksum += v;
  console.log(JSON.stringify({
    engine: 'onnxruntime', threads: args.threads, load_ms: loadMs, session_ms: sessionMs,
    first_pass_ms: first, pass_ms: times, output_shape: output.dims, checksum,
    // The native binding's version (the package's), else the common API's.
    version: ort.env.versions ? (ort.env.versions.node || ort.env.versions.common) : null,
  }));
}

main().catch((e) => {
  console.error(`ort_engine: ${e.message}`);
  process.exit(1);
});
