PREFIX : <urn:> DELETE { ?s :p ?o } INSERT { ?s :q ?o } WHERE { ?s :p ?o }
