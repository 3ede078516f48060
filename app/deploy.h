// The detection driver.
#ifndef DETECTOR_APP_DEPLOY_H_
#define DETECTOR_APP_DEPLOY_H_

// Runs one detection in the working directory: loads "lib/yolov5s_miopen_rocblas.so", reads
// "./cow.jpg", prints the report on standard output and writes "result.jpg". Throws the
// runtime's, the picture library's or its own error (std::exception) on any failure.
void DeployGraphExecutor();

#endif  // DETECTOR_APP_DEPLOY_H_
