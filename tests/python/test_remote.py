import ctypes
import re

import numpy as np
import pytest

import quorvix as qx
from quorvix import _pyquorvix as native

import fixture_libraries as fl
import runtime_models as rm

NOT_IMPLEMENTED = "This function is not implemented."


@pytest.fixture(scope="module")
def core():
    return fl.gpu_core()


def capsule(address):
    """A capsule over `address`, as video libraries hand out their display."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, None, None)


@pytest.fixture(scope="module")
def va_context(core):
    return qx.VAContext(core, capsule(0x1234))


def values(params):
    """The parameters' held values, as their texts."""
    assert all(isinstance(value, qx.QXAny) for value in params.values())
    return {name: value.astype(str) for name, value in params.items()}


# --- contexts ------------------------------------------------------------------------------------

def test_default_and_created_contexts_report_their_parameters(core):
    default = core.get_default_context("GPU")
    assert type(default) is qx.RemoteContext
    assert default.get_device_name() == "GPU.0"
    assert values(default.get_params()) == {"CONTEXT_TYPE": "OCL", "TILE_ID": "-1"}
    created = core.create_context("GPU", {"CONTEXT_TYPE": "VA_SHARED", "VA_DEVICE": 0x99, "TILE_ID": 2})
    assert created.get_device_name() == "GPU.0.2"
    params = created.get_params()
    assert params["VA_DEVICE"].value == 0x99 and params["TILE_ID"].value == 2
    assert params["CONTEXT_TYPE"].astype(str) == "VA_SHARED"


@pytest.mark.parametrize("tile, device", [(-1, "GPU.0"), (1, "GPU.0.1")])
def test_va_context_shares_the_display(core, tile, device):
    context = qx.VAContext(core, capsule(0x1234), tile) if tile >= 0 else qx.VAContext(core, capsule(0x1234))
    assert isinstance(context, qx.RemoteContext) and type(context) is qx.VAContext
    assert context.get_device_name() == device
    params = context.get_params()
    assert params["VA_DEVICE"].value == 0x1234 and params["TILE_ID"].value == tile
    assert params["CONTEXT_TYPE"].astype(str) == "VA_SHARED"


def test_va_context_needs_a_display_and_a_gpu(core):
    # A null display is refused by the device, not handed on.
    with pytest.raises(RuntimeError, match="VA_DEVICE is a null VADisplay"):
        qx.VAContext(core, None)
    with pytest.raises(TypeError):
        qx.VAContext(core, 0x1234)
    with pytest.raises(TypeError):
        qx.VAContext(core, capsule(0x1234), 2**31)
    with pytest.raises(RuntimeError, match="Device 'GPU' is not registered"):
        qx.VAContext(qx.Core(), capsule(0x1234))


def test_context_docs():
    assert "GIL is released while running this function." in qx.RemoteContext.create_tensor.__doc__
    assert "Constructs remote context object from valid VA display handle." in qx.VAContext.__init__.__doc__
    assert "The result contains two remote tensors for Y and UV planes of the surface." in \
        qx.VAContext.create_tensor_nv12.__doc__
    # The signatures name the class they return.
    assert qx.VAContext.create_tensor.__doc__.startswith("create_tensor(") and \
        "-> quorvix._pyquorvix.VASurfaceTensor\n" in qx.VAContext.create_tensor.__doc__
    assert "-> tuple[quorvix._pyquorvix.VASurfaceTensor, quorvix._pyquorvix.VASurfaceTensor]\n" in \
        qx.VAContext.create_tensor_nv12.__doc__


# --- remote tensors ------------------------------------------------------------------------------

def test_remote_tensor_of_a_context(core):
    context = core.get_default_context("GPU")
    tensor = context.create_tensor(qx.Type.f32, qx.Shape([1, 2, 3]), {})
    assert type(tensor) is qx.RemoteTensor
    assert repr(tensor) == "<RemoteTensor: shape[1,2,3] type: f32>"
    assert tensor.get_device_name() == "GPU.0"
    assert list(tensor.get_shape()) == [1, 2, 3] and tensor.get_byte_size() == 24
    assert values(tensor.get_params()) == {"SHARED_MEM_TYPE": "USM_DEVICE_BUFFER"}
    with pytest.raises(TypeError):
        context.create_tensor(qx.Type.f32, qx.Shape([1]))


def test_remote_data_is_not_reachable(core):
    tensor = core.get_default_context("GPU").create_tensor(qx.Type.f32, qx.Shape([2]), {})
    for name in ("data", "bytes_data", "str_data"):
        with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
            getattr(tensor, name)
    for name in ("bytes_data", "str_data"):
        with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
            setattr(tensor, name, object())
    assert qx.RemoteTensor.data.__doc__.strip() == "This property is not implemented."


def test_nv12_planes_of_a_surface(va_context):
    for height, width, uv_shape in [(480, 640, [1, 240, 320, 2]), (5, 7, [1, 2, 3, 2])]:
        y, uv = va_context.create_tensor_nv12(height, width, 7)
        assert type(y) is type(uv) is qx.VASurfaceTensor
        assert list(y.get_shape()) == [1, height, width, 1] and list(uv.get_shape()) == uv_shape
        assert (y.surface_id, y.plane_id, uv.surface_id, uv.plane_id) == (7, 0, 7, 1)
        assert values(y.get_params())["SHARED_MEM_TYPE"] == "VA_SURFACE"
    assert repr(y) == "<VASurfaceTensor: shape[1,5,7,1] type: u8>"


def test_surface_tensor(va_context):
    tensor = va_context.create_tensor(qx.Type.f32, qx.Shape([1, 2, 3]), 7, 1)
    assert (tensor.surface_id, tensor.plane_id) == (7, 1)
    assert va_context.create_tensor(qx.Type.u8, qx.Shape([4]), 3).plane_id == 0
    assert isinstance(tensor, qx.RemoteTensor)
    with pytest.raises(NotImplementedError, match=NOT_IMPLEMENTED):
        tensor.data
    # The surface form hides the general one.
    with pytest.raises(TypeError):
        va_context.create_tensor(qx.Type.f32, qx.Shape([1]), {})
    with pytest.raises(TypeError):
        va_context.create_tensor(qx.Type.f32, qx.Shape([1]), -1)


def test_region_of_a_surface_tensor_is_a_plain_remote_tensor(va_context):
    surface = va_context.create_tensor(qx.Type.f32, qx.Shape([1, 4, 4]), 5)
    region = qx.RemoteTensor(surface, qx.Coordinate([0, 1, 1]), qx.Coordinate([1, 3, 4]))
    assert type(region) is qx.RemoteTensor and not hasattr(region, "surface_id")
    assert list(region.get_shape()) == [1, 2, 3]
    assert region.get_device_name() == surface.get_device_name()
    with pytest.raises(RuntimeError):
        qx.RemoteTensor(surface, qx.Coordinate([0, 0, 0]), qx.Coordinate([1, 5, 4]))


def test_copies_between_host_and_remote_tensors(core, va_context):
    context = core.get_default_context("GPU")
    source = np.arange(6, dtype=np.float32).reshape(2, 3)
    remote = context.create_tensor(qx.Type.f32, qx.Shape([2, 3]), {})
    remote.copy_from(qx.Tensor(source))
    host = qx.Tensor(qx.Type.f32, qx.Shape([2, 3]))
    remote.copy_to(host)
    np.testing.assert_array_equal(host.data, source)
    # Remote to remote (a surface tensor takes the RemoteTensor overload), then back through Tensor.
    surface = va_context.create_tensor(qx.Type.f32, qx.Shape([2, 3]), 1)
    remote.copy_to(surface)
    other = context.create_tensor(qx.Type.f32, qx.Shape([2, 3]), {})
    other.copy_from(surface)
    result = qx.Tensor(qx.Type.f32, qx.Shape([2, 3]))
    result.copy_from(other)
    np.testing.assert_array_equal(result.data, source)
    qx.Tensor(source * 2).copy_to(other)
    other.copy_to(result)
    np.testing.assert_array_equal(result.data, source * 2)
    with pytest.raises(RuntimeError):
        remote.copy_from(qx.Tensor(np.zeros((2, 3), np.int32)))
    with pytest.raises(TypeError):
        remote.copy_to(source)


def test_host_tensor_of_a_context(core, va_context):
    for context in (core.get_default_context("GPU"), va_context):
        tensor = context.create_host_tensor(qx.Type.i32, qx.Shape([2, 2]))
        assert type(tensor) is qx.Tensor and list(tensor.shape) == [2, 2]
        tensor.data[:] = 3
        assert tensor.data.sum() == 12


# --- inference with remote memory ----------------------------------------------------------------

def test_models_compiled_for_a_context_run_on_remote_inputs(core, va_context):
    net = rm.two_in_two_out()
    a, b = np.full((2, 3), 2, np.float32), np.arange(6, dtype=np.float32).reshape(2, 3)
    default = core.get_default_context("GPU")
    remotes = {
        "context": (default, lambda: default.create_tensor(qx.Type.f32, qx.Shape([2, 3]), {})),
        "va": (va_context, lambda: va_context.create_tensor(qx.Type.f32, qx.Shape([2, 3]), 4)),
        "device": ("GPU", lambda: default.create_tensor(qx.Type.f32, qx.Shape([2, 3]), {})),
    }
    for target, make_remote in remotes.values():
        compiled = core.compile_model(net.model, target, {})
        remote_a = make_remote()
        remote_a.copy_from(qx.Tensor(a))
        request = compiled.create_infer_request()
        request.set_tensor("a", remote_a)
        results = request.infer({"b": b})
        np.testing.assert_array_equal(results["sum"], a + b)
        # A remote tensor is taken wherever an input dict takes a tensor.
        results = native.InferRequest.infer(request, {1: remote_a, 0: qx.Tensor(b)}, False, True)
        np.testing.assert_array_equal(list(results.values())[1], a * b)


def test_read_only_keys_of_the_device(core):
    assert core.get_property("GPU", "GPU_DEVICE_TOTAL_MEM_SIZE") == 1 << 30
    assert core.get_property("GPU", "GPU_EXECUTION_UNITS_COUNT") == 8
    assert core.get_property("GPU", "FULL_DEVICE_NAME") == "Quorvix test GPU (host memory)"
    with pytest.raises(RuntimeError, match="GPU_UARCH_VERSION of the GPU test device is read-only"):
        core.set_property("GPU", {"GPU_UARCH_VERSION": "1"})
    with pytest.raises(RuntimeError, match="does not support the property NUM_STREAMS"):
        core.set_property("GPU", {"NUM_STREAMS": 2})


def test_tensor_copies_take_remote_tensors_second():
    # Overloads are tried, and listed, in registration order.
    def argument_types(member):
        return re.findall(r"^\d+\. \w+\(self: [\w.]+, \w+: ([\w.]+)\)", member.__doc__, re.MULTILINE)

    assert argument_types(native.Tensor.copy_to) == ["quorvix._pyquorvix.Tensor", "quorvix._pyquorvix.RemoteTensor"]
    assert argument_types(native.Tensor.copy_from) == [
        "quorvix._pyquorvix.Tensor", "quorvix._pyquorvix.RemoteTensor", "numpy.ndarray", "list"]
    with pytest.raises(TypeError):
        qx.Tensor(np.zeros(2, np.float32)).copy_from(None)
