# Versions the scripts install, in one place; sourced by scripts/*.sh and .ci/run.
# torch is pinned: on these machines torch==2.13.0 is a CPU build on local disk, while an open request for "torch"
# would download a CUDA build of several GB.  Ask for it before anything that depends on torch.
TORCH_PIN=torch==2.13.0
