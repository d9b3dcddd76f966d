"""Graph rewiring and deprecation helpers."""

from quorvix._pyquorvix import util as _native

deprecation_warning = _native.deprecation_warning
numpy_to_c = _native.numpy_to_c
replace_node = _native.replace_node
replace_output_update_name = _native.replace_output_update_name
