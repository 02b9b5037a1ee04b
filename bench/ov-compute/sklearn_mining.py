#!/usr/bin/python3
"""scikit-learn on the inputs of mining_bench.cpp, one workload per run.

Usage: sklearn_mining.py WORKLOAD   (isoforest lof tsne tfidf lda dbscan
kmeans forest forest1 gb gnb). Prints the kernel's own seconds; run the
whole process under farm-bench beside the matching C++ benchmark.
"""
import sys
import time

import numpy as np

GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def splitmix_uniform(seed, count):
    """Draws 0 .. count-1 of SplitMix64(seed) as floats in [0, 1)."""
    with np.errstate(over="ignore"):
        i = np.arange(1, count + 1, dtype=np.uint64)
        z = np.uint64(seed) + i * GOLDEN
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) * 2.0**-53


def rows(seed, n, d):
    return splitmix_uniform(seed, n * d).reshape(n, d)


def docs(seed, n, vocab, length):
    # Each document spends one draw on its (fixed) length, then its items.
    u = splitmix_uniform(seed, n * (length + 1)).reshape(n, length + 1)[:, 1:]
    ids = np.floor(vocab * u * u * u).astype(np.int64)
    return [["w%d" % t for t in row] for row in ids]


def targets(x):
    return np.sin(6.0 * x[:, 0]) + x[:, 1] * x[:, 2] - x[:, 3]


def main():
    work = sys.argv[1]
    if work == "isoforest":
        from sklearn.ensemble import IsolationForest
        X = rows(1, 100_000, 8)
        run = lambda: IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X).score_samples(X)
    elif work == "lof":
        from sklearn.neighbors import LocalOutlierFactor
        X = rows(2, 5_000, 8)
        run = lambda: LocalOutlierFactor(n_neighbors=20).fit(X).negative_outlier_factor_
    elif work == "tsne":
        from sklearn.manifold import TSNE
        X = rows(3, 2_000, 8)
        run = lambda: TSNE(n_components=2, perplexity=30, n_iter=300, learning_rate=100.0, method="exact",
                           init="random", random_state=0).fit_transform(X)
    elif work in ("tfidf", "lda"):
        from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
        D = docs(5, 10_000, 2_000, 50)
        if work == "tfidf":
            run = lambda: TfidfVectorizer(analyzer=lambda d: d).fit_transform(D)
        else:
            from sklearn.decomposition import LatentDirichletAllocation
            def run():
                counts = CountVectorizer(analyzer=lambda d: d).fit_transform(D)
                return LatentDirichletAllocation(n_components=10, max_iter=10, learning_method="batch",
                                                 random_state=0).fit_transform(counts)
    elif work == "dbscan":
        from sklearn.cluster import DBSCAN
        X = rows(6, 20_000, 2) * 100.0
        run = lambda: DBSCAN(eps=1.0, min_samples=5).fit(X).labels_
    elif work == "kmeans":
        from sklearn.cluster import KMeans
        X = rows(7, 100_000, 16)
        run = lambda: KMeans(n_clusters=8, init=X[:8], n_init=1, max_iter=100, tol=0.0).fit(X).labels_
    elif work in ("forest", "forest1"):
        from sklearn.ensemble import RandomForestRegressor
        X = rows(8, 10_000, 10)
        jobs = 16 if work == "forest" else 1
        run = lambda: RandomForestRegressor(n_estimators=100, n_jobs=jobs, random_state=0).fit(X, targets(X))
    elif work == "gb":
        from sklearn.ensemble import GradientBoostingRegressor
        X = rows(8, 10_000, 10)
        run = lambda: GradientBoostingRegressor(n_estimators=100, max_depth=3, learning_rate=0.1,
                                                criterion="squared_error").fit(X, targets(X))
    elif work == "gnb":
        from sklearn.naive_bayes import GaussianNB
        X = rows(9, 100_000, 16)
        y = np.where(X[:, 0] > 0.5, 1, np.where(X[:, 1] > 0.5, 2, 3))
        run = lambda: GaussianNB().fit(X, y).predict_proba(X)
    else:
        sys.exit("unknown workload " + work)
    start = time.perf_counter()
    run()
    print("%s %.3f s" % (work, time.perf_counter() - start))


if __name__ == "__main__":
    main()
