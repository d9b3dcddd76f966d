"""TensorFlow and Keras models through the TensorFlow front end, against TensorFlow's own graph.

    cd benchmarks && ../.venv/bin/python tensorflow_models.py [--write ../docs/tensorflow-frontend.md]

For each model (random weights, batch 1, a None batch in the signature): whether it converts,
the largest difference from TensorFlow relative to TensorFlow's largest output, the time to
trace and convert it, and the latency of one call on the CPU device and of the model's
tf.function in TensorFlow (medians of alternating rounds, run.py's alternating_seconds), with
their ratio. A model that does not convert or differs gives its error. The table is printed as
markdown; --write puts it into the page between its "models" markers.
"""

import argparse
import os
import re
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import keras  # noqa: E402
import tensorflow as tf  # noqa: E402

import quorvix as qx  # noqa: E402
from quorvix.frontend import FrontEndManager  # noqa: E402
from quorvix.frontend.tensorflow import FunctionGraphIterator  # noqa: E402
from run import alternating_seconds  # noqa: E402


class Mlp(tf.Module):
    def __init__(self):
        super().__init__()
        rng = np.random.default_rng(0)
        self.w1 = tf.Variable(rng.standard_normal((256, 512)).astype(np.float32) / 16)
        self.w2 = tf.Variable(rng.standard_normal((512, 10)).astype(np.float32) / 16)

    @tf.function
    def __call__(self, x):
        return tf.matmul(tf.nn.relu(tf.matmul(x, self.w1)), self.w2)


def attention_block():
    x = keras.Input((128, 256))
    y = keras.layers.LayerNormalization()(x + keras.layers.MultiHeadAttention(4, 64)(x, x))
    y = keras.layers.LayerNormalization()(y + keras.layers.Dense(256)(keras.layers.Dense(1024, "gelu")(y)))
    return keras.Model(x, y)


def application(name, size=224):
    return lambda: getattr(keras.applications, name)(weights=None, input_shape=(size, size, 3),
                                                     classifier_activation=None)


def keras_sequential(*layers):
    return lambda: keras.Sequential(list(layers))


# name, builder, input shape without the batch
MODELS = [
    ("mlp (tf.Module)", Mlp, (256,)),
    ("MobileNetV2", application("MobileNetV2"), (224, 224, 3)),
    ("MobileNetV3Small", application("MobileNetV3Small"), (224, 224, 3)),
    ("ResNet50", application("ResNet50"), (224, 224, 3)),
    ("EfficientNetB0", application("EfficientNetB0"), (224, 224, 3)),
    ("DenseNet121", application("DenseNet121"), (224, 224, 3)),
    ("InceptionV3", application("InceptionV3", 299), (299, 299, 3)),
    ("Xception", application("Xception", 299), (299, 299, 3)),
    ("ConvNeXtTiny", application("ConvNeXtTiny"), (224, 224, 3)),
    ("attention block (128 x 256)", attention_block, (128, 256)),
    ("LSTM (32 steps, 128)", keras_sequential(keras.Input((32, 64)), keras.layers.LSTM(128)), (32, 64)),
    ("GRU (32 steps, 128)", keras_sequential(keras.Input((32, 64)), keras.layers.GRU(128)), (32, 64)),
    ("dilated Conv2D", keras_sequential(keras.Input((64, 64, 8)), keras.layers.Conv2D(8, 3, dilation_rate=2)),
     (64, 64, 8)),
]


def measure(fe, core, name, build, shape):
    keras.utils.set_random_seed(0)
    obj = build()
    signature = [tf.TensorSpec([None, *shape], tf.float32)]
    function = obj if isinstance(obj, tf.Module) and not isinstance(obj, keras.Model) else \
        tf.function(lambda x: obj(x, training=False))
    x = np.random.default_rng(0).standard_normal((1, *shape)).astype(np.float32)
    start = time.perf_counter()
    try:
        model = fe.convert(fe.load(FunctionGraphIterator(obj, input_signature=signature)))
    except Exception as error:  # the table reports it
        return f"| {name} | no | | | | | | {first_line(error)} |"
    converted = time.perf_counter() - start
    request = core.compile_model(model, "CPU").create_infer_request()
    want = np.asarray(tf.nest.flatten(function(x))[0])
    got = request.infer([x])[0]
    difference = float(np.abs(got - want).max() / max(float(np.abs(want).max()), 1e-30))
    ours, theirs = alternating_seconds(lambda: request.infer([x]), lambda: function(x))
    error = "" if difference < 1e-3 else "differs from TensorFlow"
    return (f"| {name} | yes | {difference:.1e} | {converted:.2f} | {ours * 1e3:.2f} | {theirs * 1e3:.2f} | "
            f"{ours / theirs:.2f} | {error} |")


def first_line(error):
    lines = [line for line in str(error).splitlines() if line.strip() and not line.startswith("Check ")]
    text = lines[-1] if lines else type(error).__name__
    return text.replace("|", "\\|")[:120]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--write", help="the markdown page whose models table to replace")
    page = parser.parse_args().write
    fe = FrontEndManager().load_by_framework("tf")
    core = qx.Core()
    rows = ["| model | converts | max difference / max output | convert s | ours ms | TensorFlow ms | ours / TF "
            "| error |", "|---|---|---|---|---|---|---|---|"]
    for name, build, shape in MODELS:
        rows.append(measure(fe, core, name, build, shape))
        print(rows[-1], flush=True)
    if page:
        table = "\n".join(rows)
        with open(page) as f:
            text = f.read()
        text = re.sub(r"(<!-- models -->\n).*?(<!-- /models -->)", lambda m: m.group(1) + table + "\n" + m.group(2),
                      text, flags=re.S)
        with open(page, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
