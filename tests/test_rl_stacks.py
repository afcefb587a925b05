"""The RL stacks users train with, run on kelvarn_rl's environments as they come: sb3-contrib's MaskablePPO on the
SB3 VecEnv, torchrl's wrappers on the vector, parallel and AEC forms, Tianshou's collector on the one-game env.
Each is skipped where its package is not installed."""
import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

import kelvarn_rl  # noqa: E402
from kelvarn_rl.vector import OUTCOME_NAMES, FogChessVectorEnv  # noqa: E402


@pytest.fixture(autouse=True)
def one_torch_thread():
    """The stacks' small networks on one thread: torch's pool of a thread per core only contends on a machine shared
    with other work (a MaskablePPO test took 20 s instead of 1 s)."""
    torch = pytest.importorskip("torch")
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.mark.parametrize("features, dtype", [(None, "float32"), ("SquareFeatures", "uint8")],
                         ids=["flattened", "square features uint8"])
def test_maskable_ppo_learns_on_the_vector_env_and_plays_only_legal_moves(features, dtype):
    sb3_contrib = pytest.importorskip("sb3_contrib")
    from sb3_contrib.common.maskable.utils import get_action_masks
    from stable_baselines3.common.env_checker import check_env
    from stable_baselines3.common.vec_env import VecMonitor

    from kelvarn_rl import sb3

    check_env(gymnasium.make(kelvarn_rl.ENV_ID).unwrapped)
    env = VecMonitor(sb3.FogChessVecEnv(8, opponent="greedy", max_plies=16, dtype=dtype))
    policy_kwargs = {} if features is None else {"features_extractor_class": getattr(sb3, features)}
    model = sb3_contrib.MaskablePPO("MlpPolicy", env, n_steps=16, batch_size=64, n_epochs=1, seed=0,
                                    policy_kwargs=policy_kwargs)
    model.learn(256)
    assert model.num_timesteps == 256
    observations = env.reset()
    for _ in range(20):
        masks = get_action_masks(env)
        actions, _ = model.predict(observations, action_masks=masks)
        assert masks[np.arange(8), actions].all()
        observations, rewards, dones, infos = env.step(actions)
        for info in np.asarray(infos)[dones]:
            assert OUTCOME_NAMES[info["outcome"]] != "illegal action"
            assert info["terminal_observation"].shape == (64, 106)
    if features is not None:
        assert model.policy.features_extractor.features_dim == 64 * 8


def test_the_sb3_vec_env_resets_a_game_in_the_step_it_ends():
    pytest.importorskip("stable_baselines3")
    from kelvarn_rl.sb3 import FogChessVecEnv

    env = FogChessVecEnv(2, max_plies=4)
    first = env.reset()
    observations, rewards, dones, infos = env.step(np.array([0, 0]))  # both forfeited
    assert dones.all() and rewards.tolist() == [-1.0, -1.0]
    assert np.array_equal(observations, first) and np.array_equal(infos[0]["terminal_observation"], first[0])
    with pytest.raises(ValueError, match="SAME_STEP"):
        FogChessVecEnv(env=FogChessVectorEnv(2))


@pytest.mark.parametrize("mode", ["SameStep", "Disabled"])
def test_torchrl_runs_the_vector_env_with_its_action_mask(mode):
    pytest.importorskip("torchrl")
    from torchrl.envs import ActionMask, GymWrapper, TransformedEnv
    from torchrl.envs.utils import check_env_specs

    env = GymWrapper(FogChessVectorEnv(4, autoreset_mode=mode, max_plies=12), categorical_action_encoding=True)
    assert env.batch_size == (4,)
    check_env_specs(env)
    if mode == "SameStep":  # the infos (action_mask, outcome) are read as tensors
        masked = TransformedEnv(env, ActionMask())
        rollout = masked.rollout(30, break_when_any_done=False)
        outcomes = rollout["next", "outcome"][rollout["next", "done"].squeeze(-1)]
        assert rollout["next", "done"].any() and OUTCOME_NAMES.index("illegal action") not in outcomes.tolist()


@pytest.mark.parametrize("make", [kelvarn_rl.parallel_env, kelvarn_rl.env], ids=["parallel", "aec"])
def test_torchrl_pettingzoo_wrapper_takes_the_integer_outcome(make):
    pytest.importorskip("torchrl")
    from torchrl.envs import PettingZooWrapper
    from torchrl.envs.utils import check_env_specs

    env = PettingZooWrapper(make(max_plies=30), use_mask=True, categorical_actions=True)
    check_env_specs(env)
    rollout = env.rollout(200, break_when_any_done=False)  # random moves within the masks, games restarted
    assert rollout["next", "done"].any()


def test_tianshou_collects_episodes_of_the_gymnasium_env():
    pytest.importorskip("tianshou")
    from tianshou.algorithm.algorithm_base import Policy
    from tianshou.data import Batch, Collector, VectorReplayBuffer
    from tianshou.env import DummyVectorEnv

    class MaskedRandom(Policy):  # a random legal move, from the mask the env puts in its infos
        def forward(self, batch, state=None, **kwargs):
            mask = batch.info["action_mask"].astype(bool)
            noise = np.random.default_rng(0).random(mask.shape)
            return Batch(act=np.where(mask, noise, -1).argmax(axis=1), state=state)

    envs = DummyVectorEnv([lambda: gymnasium.make(kelvarn_rl.ENV_ID, max_plies=20) for _ in range(3)])
    collector = Collector(MaskedRandom(action_space=envs.action_space[0]), envs, VectorReplayBuffer(1000, 3))
    collector.reset()
    stats = collector.collect(n_episode=6)
    assert stats.n_collected_episodes == 6 and stats.n_collected_steps == 6 * 10  # 10 moves each to the ply limit
