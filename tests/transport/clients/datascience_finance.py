#!/usr/bin/python3
"""Data-science and finance operations seen by a Python MessagePack client:
reply forms (JSON values, a float of its own, MessagePack bytes in a bin
value with NaN as float64), refusals, caps, and DsLinearRegression against
numpy's least squares.

Usage: datascience_finance.py <path of orvane_server>
"""
import math
import os
import sys

import msgpack
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Conn, Server, request  # noqa: E402

check = Checks("data-science and finance")


def close(a, b, tol):
    return abs(a - b) <= tol


def main():
    server = Server(sys.argv[1])
    try:
        c = Conn(server.port)

        def result(method, params):
            reply = c.call(request(method, params))
            if "error" in reply:
                return "error: " + reply["error"]
            return reply["result"]

        def content(method, params):
            """The MessagePack carried in the reply's bin value."""
            r = result(method, params)
            if not isinstance(r, bytes):
                return r
            return msgpack.unpackb(r, raw=False)

        ln2 = math.log(2.0)
        got = result("DsLogSoftmax", {"logits": [1000.0, 1000.0]})
        check("log-softmax of large equal logits", [close(v, -ln2, 1e-12) for v in got], [True, True])
        check("log-softmax of nothing", result("DsLogSoftmax", {"logits": []}), [])
        check("unknown estimator",
              result("DsFitEstimator", {"estimator": "foo_bar", "x": [[1.0]], "y": [1.0], "params": {}}),
              "error: Unknown estimator 'foobar'")
        check("KL divergence is a float", result("DsKlDivergence", {"logprob": [0.0], "ref_logprob": [0.0]}), 0.0)
        check("SGD step with mismatched grads", result("DsSgdStep", {"params": [1.0, 2.0], "grads": [0.5], "lr": 0.1}),
              [1.0, 2.0])
        check("k-means cap", result("DsKMeans", {"data": [[1.0]], "k": 10**9, "max_iter": 10}),
              "error: DsKMeans: k 1000000000 exceeds the limit of 10000")

        # Least squares beside numpy on a small, slightly noisy problem.
        rng = np.random.default_rng(7)
        x = rng.normal(size=(40, 3))
        y = x @ np.array([1.5, -2.0, 0.25]) + 3.0 + 0.01 * rng.normal(size=40)
        fit = result("DsLinearRegression", {"x": x.tolist(), "y": y.tolist()})
        design = np.hstack([x, np.ones((40, 1))])
        want, *_ = np.linalg.lstsq(design, y, rcond=None)
        check("regression coefficients match numpy",
              [close(a, b, 1e-9) for a, b in zip(fit["coefficients"], want[:3])], [True, True, True])
        check("regression intercept matches numpy", close(fit["intercept"], want[3], 1e-9), True)
        check("regression keys", sorted(fit), ["coefficients", "intercept", "r_squared", "residuals"])

        check("max drawdown", result("FinanceMaxDrawdown", {"returns": [0.1, -0.5, 0.2]}), 0.5)
        check("max drawdown of nothing", result("FinanceMaxDrawdown", {"returns": []}), 0.0)
        check("Kelly fraction", close(result("FinanceKellyFraction", {"q": 0.6, "c": 0.5, "fraction": 1.0}), 0.2, 1e-15),
              True)
        check("Kelly fraction capped", result("FinanceKellyFraction", {"q": 0.99, "c": 0.01, "fraction": 2.0}), 1.0)
        check("Brier score over the shorter list",
              close(result("FinanceBrierScore", {"forecasts": [0.9, 0.2, 0.7], "outcomes": [1.0, 0.0]}), 0.025, 1e-15),
              True)

        quote = content("FinanceAvellanedaStoikov", {"mid": 100.0, "inventory": 2.0, "sigma": 0.5, "gamma": 0.1,
                                                     "kappa": 1.5, "tau": 1.0})
        check("quote keys in declaration order", list(quote), ["bid", "ask", "reservation", "half_spread", "withdraw"])
        check("quote bid", close(quote["bid"], 98.6342295772, 1e-9), True)
        check("quote ask", close(quote["ask"], 101.2657704228, 1e-9), True)
        check("quote reservation and withdraw", (quote["reservation"], quote["withdraw"]), (99.95, False))

        raw = result("FinanceRollingZscore", {"values": [1.0, 2.0, 3.0], "window": 2})
        check("rolling z-score is bin content", isinstance(raw, bytes), True)
        check("NaN travels as float64", raw[:10], b"\x93\xcb" + bytes.fromhex("7ff8000000000000"))
        z = msgpack.unpackb(raw)
        check("rolling z-score", (math.isnan(z[0]), z[1:]), (True, [1.0, 1.0]))

        # The computations made in the handler, on the figures worked by hand.
        floats = [
            ("FinanceMarketImpact", {"daily_volatility": 0.02, "order_quantity": 10000.0,
                                     "average_daily_volume": 1000000.0, "impact_coefficient": 0.1}, 0.0002),
            ("FinanceMarketImpact", {"daily_volatility": 0.02, "order_quantity": 1.0, "average_daily_volume": 0.0,
                                     "impact_coefficient": 0.1}, 0.0),
            ("FinanceGlostenMilgromSpread", {"alpha": 0.2, "p": 0.5}, 0.1),
            ("FinanceBreakevenAlpha", {"delta": 0.01, "p": 0.5, "v_h": 101.0, "v_l": 99.0}, 0.01 / 0.51),
            ("FinanceExpectedPnlRate", {"delta": 0.05, "a": 2.0, "kappa": 1.0, "alpha": 0.3, "p": 0.5, "v_h": 101.0,
                                        "v_l": 99.0}, 4 * math.exp(-0.05) * (0.035 - 0.15)),
            ("FinanceInformationRatio", {"ic": 0.05, "n_independent": 16.0}, 0.2),
            ("FinanceInformationRatio", {"ic": 0.05, "n_independent": -4.0}, 0.0),
        ]
        for method, params, want in floats:
            check(method + " " + repr(params), close(result(method, params), want, 1e-12), True)
        glt = content("FinanceGltQuotes", {"mid": 100.0, "inventory": 0.0, "sigma": 0.5, "gamma": 0.1, "kappa": 1.5,
                                           "a": 1.0})
        h = math.log(1 + 0.1 / 1.5) / 0.1
        w = math.sqrt(0.25 * 0.1 / (2 * 1.5) * (1 + 0.1 / 1.5) ** (1 + 1.5 / 0.1))
        check("GLT half spread", close(glt["half_spread"], h + w / 2, 1e-12), True)
        ou = content("FinanceOuOptimalThresholds", {"theta": 0.0, "mu": 0.0, "sigma": 1.0, "sigma_eq": 1.0,
                                                    "cost": 0.1})
        check("OU thresholds keys", list(ou), ["entry_long", "entry_short", "exit", "z",
                                               "expected_return_per_unit_time"])
        parity = result("FinanceRiskParity", {"cov_matrix": [[0.04, 0.0], [0.0, 0.01]]})
        check("risk parity keys and method", (list(parity), parity["method"]),
              (["expected_return", "expected_volatility", "method", "sharpe_ratio", "weights"], "risk_parity"))

        ci = result("FinancePosteriorCredibleInterval", {"alpha": 2.0, "beta": 3.0, "level": 0.9})
        check("credible interval keys", list(ci), ["lower", "upper"])
        check("TWAP slices cap",
              result("FinanceTwap", {"total_quantity": 1.0, "n_slices": 10**9, "start_time": 0, "interval_secs": 1})
              .startswith("error: "), True)
        # Loops a request would otherwise size at will are refused by name.
        caps = [
            ("FinanceMonteCarloVar", {"mean": 0.0, "std_dev": 1.0, "n_simulations": 10**12, "confidence": 0.95}),
            ("FinanceEmpiricalKelly", {"p": 0.6, "b": 1.0, "historical_returns": [0.1, -0.1],
                                       "n_simulations": 10**12, "seed": 1}),
            ("FinanceBayesianKelly", {"alpha": 2.0, "beta": 2.0, "c": 0.5, "n_quadrature": 10**9}),
            ("FinanceDetectRegimes", {"observations": [1.0, 2.0], "n_states": 10**6, "max_iter": 10, "tol": 1e-6}),
            ("FinanceMarkovTransitionMatrix", {"states": [0], "n_states": 10**9}),
            ("FinancePurgedCpcv", {"n_samples": 1000, "n_groups": 60, "n_test_groups": 30, "purge_window": 0,
                                   "embargo": 0}),
            ("FinanceHawkesMle", {"times": [1.0, 2.0], "t_horizon": 3.0, "max_iter": 10**12}),
            ("DsFitEstimator", {"estimator": "randomforest", "x": [[1.0]], "y": [1.0],
                                "params": {"n_estimators": 10**9}}),
            ("DsFitEstimator", {"estimator": "lasso", "x": [[1.0]], "y": [1.0], "params": {"max_iter": 10**9}}),
        ]
        for method, params in caps:
            got = result(method, params)
            check(method + " cap", isinstance(got, str) and got.startswith("error: "), True)

        # The notice comes whatever the params hold: well-formed, malformed or absent.
        deprecated = {"id": 1, "error": "FindSimilarPairs is deprecated. Use datascience primitives."}
        for name, params in [
            ("well-formed", {"embeddings": [[1.0]], "ids": ["a"], "threshold": 0.5, "use_lsh": False,
                             "lsh_num_tables": 1, "lsh_hash_size": 8, "seed": 0}),
            ("missing fields", {"ids": ["a"]}),
            ("wrong types", {"embeddings": "x", "ids": 3, "threshold": "high"}),
            ("not a map", [1, 2, 3]),
            ("absent", None),
        ]:
            check("deprecated pairs search, params " + name, c.call(request("FindSimilarPairs", params)), deprecated)
        check("other operations still refuse bad params",
              "error" in c.call(request("FinanceMaxDrawdown", {"returns": "x"})), True)
    finally:
        status = server.stop()
    check("orderly stop", status, 0)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
