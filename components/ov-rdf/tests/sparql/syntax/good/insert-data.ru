INSERT DATA { <urn:a> <urn:p> "x" . GRAPH <urn:g> { <urn:a> <urn:p> 1 } }
