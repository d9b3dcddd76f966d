"""End-to-end inference: classify handwritten digits with the model kept in models/digits/.

Reads the IR model, compiles it for the CPU, classifies the held-out digits (the split that
scripts/train_digits.py trained against) one by one with synchronous requests and all at once
with an asynchronous request queue, and prints accuracy, latency and throughput. The accuracy
must equal the one the training script recorded.
"""

import json
import pathlib
import statistics
import sys
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import quorvix as qx

MODEL_DIR = pathlib.Path(__file__).resolve().parent.parent / "models" / "digits"


def held_out_digits(metrics: dict):
    digits = load_digits()
    images = (digits.images / 16.0).astype(np.float32)[:, None, :, :]
    _, x_test, _, y_test = train_test_split(images, digits.target, test_size=metrics["test_size"],
                                            random_state=metrics["seed"], stratify=digits.target)
    return x_test, y_test


def progress(items, label: str, width: int = 40):
    """Yields the items while drawing a progress bar on stderr."""
    total = len(items)
    for done, item in enumerate(items, 1):
        yield item
        if done == total or done % max(1, total // 20) == 0:
            filled = width * done // total
            sys.stderr.write(f"\r{label} [{'#' * filled}{'.' * (width - filled)}] {done}/{total}")
            sys.stderr.flush()
    sys.stderr.write("\n")


def classify_sync(compiled: qx.CompiledModel, images: np.ndarray):
    request = compiled.create_infer_request()
    predictions, latencies = [], []
    start = time.perf_counter()
    for image in progress(images, "sync "):
        call = time.perf_counter()
        logits = request.infer({0: image[None]})[0]
        latencies.append((time.perf_counter() - call) * 1e3)
        predictions.append(int(np.argmax(logits)))
    return np.array(predictions), latencies, time.perf_counter() - start


def classify_async(compiled: qx.CompiledModel, images: np.ndarray):
    predictions = np.full(len(images), -1)
    queue = qx.AsyncInferQueue(compiled, 0)

    def done(request: qx.InferRequest, index: int) -> None:
        predictions[index] = int(np.argmax(request.get_output_tensor(0).data))

    queue.set_callback(done)
    start = time.perf_counter()
    for index, image in enumerate(progress(images, "async")):
        queue.start_async({0: image[None]}, userdata=index)
    queue.wait_all()
    return predictions, time.perf_counter() - start, len(queue)


def main() -> None:
    metrics = json.loads((MODEL_DIR / "metrics.json").read_text())
    images, labels = held_out_digits(metrics)

    core = qx.Core()
    model = core.read_model(MODEL_DIR / "digits.xml")
    compiled = core.compile_model(model, "CPU")
    print(f"model {model.friendly_name}: input {model.input(0).partial_shape}, compiled for CPU")

    # Both throughputs are images over the wall time of the whole classifying loop.
    sync_predictions, latencies, sync_seconds = classify_sync(compiled, images)
    sync_accuracy = float((sync_predictions == labels).mean())
    print(f"synchronous:  accuracy {sync_accuracy:.4f}, median latency {statistics.median(latencies):.3f} ms, "
          f"throughput {len(images) / sync_seconds:.0f} images/s")

    # Throughput wants several streams, each serving its own requests.
    throughput_compiled = core.compile_model(model, "CPU", {"PERFORMANCE_HINT": "THROUGHPUT"})
    async_predictions, seconds, jobs = classify_async(throughput_compiled, images)
    async_accuracy = float((async_predictions == labels).mean())
    print(f"asynchronous: accuracy {async_accuracy:.4f}, {jobs} parallel requests, "
          f"throughput {len(images) / seconds:.0f} images/s")

    expected = metrics["accuracy"]
    print(f"training script's accuracy on the same {len(images)} images: {expected:.4f}")
    if not (sync_accuracy == async_accuracy == expected):
        sys.exit("accuracy differs from the training script's")
    print("accuracy matches")


if __name__ == "__main__":
    main()
