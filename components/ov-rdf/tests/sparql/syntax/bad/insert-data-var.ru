INSERT DATA { ?s <urn:p> "x" }
