x = {1, 2, ["a"] = {true, false}, nil, -0x10, 1.5e3, .5, 1.#INF, nan(ind)}
