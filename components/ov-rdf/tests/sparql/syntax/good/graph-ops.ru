ADD <urn:a> TO <urn:b> ; COPY DEFAULT TO <urn:c> ; MOVE SILENT <urn:d> TO DEFAULT ; DROP ALL ; CREATE GRAPH <urn:e>
