LOAD SILENT <http://h/x> INTO GRAPH <urn:g>
