DELETE WHERE { ?s <urn:p> ?o }
