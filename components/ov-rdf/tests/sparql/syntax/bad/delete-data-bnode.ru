DELETE DATA { _:b <urn:p> "x" }
